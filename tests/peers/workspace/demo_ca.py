"""A demo certificate authority made at start, for the stand-in services.

`DemoAuthority(folder, names)` writes `ca.pem` (the authority, to be trusted through SSL_CERT_FILE)
and one server certificate with its key for every name given (IP addresses or DNS names), signed by
that authority and valid for a day. Both stand-ins load the same server certificate: a certificate
does not name ports. The private keys stay in the folder, mode 0600.

Run as a program it makes the folder and prints {"ca": PATH, "cert": PATH, "key": PATH, "spki": B64}
("spki" is the base64 SHA-256 of the server key, what Chromium's
--ignore-certificate-errors-spki-list takes).
"""
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import ssl
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _alt_name(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


class DemoAuthority:
    def __init__(self, folder, names):
        folder = os.path.abspath(folder)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        now = datetime.datetime.utcnow()
        start, end = now - datetime.timedelta(minutes=5), now + datetime.timedelta(days=1)

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Corvane demo authority")])
        ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
              .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
              .not_valid_before(start).not_valid_after(end)
              .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
              .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                           key_encipherment=False, data_encipherment=False,
                                           key_agreement=False, key_cert_sign=True, crl_sign=True,
                                           encipher_only=False, decipher_only=False), critical=True)
              .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                             critical=False)
              .sign(ca_key, hashes.SHA256()))

        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
        cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca_name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.SubjectAlternativeName([_alt_name(n) for n in names]),
                               critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                               critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))

        self.ca_path = os.path.join(folder, "ca.pem")
        self.cert_path = os.path.join(folder, "server.pem")
        self.key_path = os.path.join(folder, "server-key.pem")
        with open(self.ca_path, "wb") as f:
            f.write(ca.public_bytes(serialization.Encoding.PEM))
        with open(self.cert_path, "wb") as f:
            # The chain: a client that trusts the authority verifies the server from this alone.
            f.write(cert.public_bytes(serialization.Encoding.PEM) +
                    ca.public_bytes(serialization.Encoding.PEM))
        _write_private(self.key_path, key.private_bytes(serialization.Encoding.PEM,
                                                        serialization.PrivateFormat.PKCS8,
                                                        serialization.NoEncryption()))
        spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
        self.spki = base64.b64encode(hashlib.sha256(spki).digest()).decode("ascii")

    def server_context(self):
        return server_context(self.cert_path, self.key_path)

    def record(self):
        return {"ca": self.ca_path, "cert": self.cert_path, "key": self.key_path, "spki": self.spki}


def server_context(cert_path, key_path):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_path, key_path)
    return context


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: demo_ca.py FOLDER NAME [NAME ...]")
    print(json.dumps(DemoAuthority(sys.argv[1], sys.argv[2:]).record()), flush=True)
