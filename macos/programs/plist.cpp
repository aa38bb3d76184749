#include "plist.hpp"

#include <expat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace macos::plist {

namespace {

using Json = nlohmann::ordered_json;

// Elements open at once, <plist> included; the bridge reads no JSON nested deeper than 128.
constexpr int kMaxDepth = 128;

// One open container or scalar element on the way down the tree.
struct Frame {
  std::string element;
  Json value;
  std::string pending_key;  // dict only: the key waiting for its value
  bool has_key = false;
};

struct Parser {
  std::vector<Frame> stack;
  std::string text;
  std::optional<Json> root;
  std::string error;
  int depth = 0;

  void fail(std::string why) {
    if (error.empty()) error = std::move(why);
  }

  void add(Json value) {
    if (stack.empty() || stack.back().element == "plist") {
      if (root) return fail("more than one top-level value");
      root = std::move(value);
      return;
    }
    Frame& parent = stack.back();
    if (parent.element == "array") {
      parent.value.push_back(std::move(value));
    } else if (parent.element == "dict") {
      if (!parent.has_key) return fail("dict value without a key");
      parent.value[parent.pending_key] = std::move(value);
      parent.has_key = false;
    } else {
      fail("value inside <" + parent.element + ">");
    }
  }

  void start(std::string_view name) {
    ++depth;
    text.clear();
    // The JSON form is written (and read by the bridge) recursively: a deep file must not take
    // the stack.
    if (depth > kMaxDepth) return fail("property list nested too deeply");
    if (!error.empty()) return;
    if (name == "plist") {
      if (depth != 1) return fail("nested <plist>");
      stack.push_back(Frame{std::string(name), nullptr, {}, false});
    } else if (name == "dict") {
      stack.push_back(Frame{std::string(name), Json::object(), {}, false});
    } else if (name == "array") {
      stack.push_back(Frame{std::string(name), Json::array(), {}, false});
    } else if (name == "key" || name == "string" || name == "integer" || name == "real" ||
               name == "true" || name == "false") {
      stack.push_back(Frame{std::string(name), nullptr, {}, false});
    } else if (name == "data" || name == "date") {
      fail("invalid object in plist for destination format");
    } else {
      fail("unknown element <" + std::string(name) + ">");
    }
  }

  void end(std::string_view name) {
    --depth;
    if (!error.empty() || stack.empty()) return;
    Frame frame = std::move(stack.back());
    stack.pop_back();
    if (name == "plist") return;
    if (name == "dict" || name == "array") return add(std::move(frame.value));
    if (name == "key") {
      if (stack.empty() || stack.back().element != "dict" || stack.back().has_key)
        return fail("misplaced <key>");
      stack.back().pending_key = text;
      stack.back().has_key = true;
      return;
    }
    if (name == "string") return add(text);
    if (name == "true") return add(true);
    if (name == "false") return add(false);
    if (name == "integer") {
      long long v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size()) return fail("invalid <integer>");
      return add(v);
    }
    if (name == "real") {
      double v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size()) return fail("invalid <real>");
      return add(v);
    }
  }
};

void on_start(void* data, const XML_Char* name, const XML_Char**) {
  static_cast<Parser*>(data)->start(name);
}
void on_end(void* data, const XML_Char* name) { static_cast<Parser*>(data)->end(name); }
void on_text(void* data, const XML_Char* s, int len) {
  static_cast<Parser*>(data)->text.append(s, static_cast<std::size_t>(len));
}

}  // namespace

base::Result<nlohmann::ordered_json> parse_xml(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                 XML_ParserFree);
  if (!parser) return base::fail("out of memory");
  Parser state;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) ==
      XML_STATUS_ERROR)
    return base::fail(std::string("invalid property list: ") +
                      XML_ErrorString(XML_GetErrorCode(parser.get())));
  if (!state.error.empty()) return base::fail(state.error);
  if (!state.root) return base::fail("empty property list");
  return std::move(*state.root);
}

base::Result<nlohmann::ordered_json> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(path.string() + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return parse_xml(buffer.str());
}

}  // namespace macos::plist
