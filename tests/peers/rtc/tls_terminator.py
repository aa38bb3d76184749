"""A TLS-only front for a TURN server's plain TCP port, with a fresh self-signed test certificate.

Usage: tls_terminator.py FOLDER TARGET_PORT
Writes FOLDER/ca.pem (certificate for 127.0.0.1 and "turn.test") and FOLDER/key.pem, listens on
127.0.0.1, and prints {"port": N, "ca": path}. Then one line per connection:
{"event": "tls", "version": "TLSv1.3"} once a handshake completed (the bytes then go to
127.0.0.1:TARGET_PORT and back), or {"event": "refused"} when the client did not speak TLS.
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading

lock = threading.Lock()


def emit(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def make_certificate(folder):
    cert, key = os.path.join(folder, "ca.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=turn.test",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:turn.test"],
                   check=True, capture_output=True)
    return cert, key


def pipe(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def client(ctx, conn, target):
    conn.settimeout(10)
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        emit({"event": "refused"})
        conn.close()
        return
    tls.settimeout(None)
    emit({"event": "tls", "version": tls.version()})
    try:
        upstream = socket.create_connection(("127.0.0.1", target))
    except OSError:
        tls.close()
        return
    threading.Thread(target=pipe, args=(upstream, tls), daemon=True).start()
    pipe(tls, upstream)


def main():
    folder, target = sys.argv[1], int(sys.argv[2])
    cert, key = make_certificate(folder)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server = socket.create_server(("127.0.0.1", 0))
    emit({"port": server.getsockname()[1], "ca": cert})
    while True:
        conn, _ = server.accept()
        threading.Thread(target=client, args=(ctx, conn, target), daemon=True).start()


if __name__ == "__main__":
    main()
