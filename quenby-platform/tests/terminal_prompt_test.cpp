#include <gtest/gtest.h>

#include "quenby_platform/lib.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform {
namespace {

TEST(TerminalPrompt, Extraction) {
  struct Case {
    std::string text;
    std::string want;
    bool multi;
  };
  const std::vector<Case> cases = {
      {"Last login: today\nalice@mac:~/src$ ls -la", "ls -la", false},
      {"alice@mac:~/src$ ", "", false},
      {"alice@mac:~/src$", "", false},
      {"alice@mac:~$ make\nbuilding\nalice@mac:~$ git status\n", "git status", false},
      {"output\n› Ask anything", "", false},
      {"❯ Ask Codex to do anything", "", false},
      {"> Type a command", "", false},
      {"› first line\n  second line\n  third line\n  esc to interrupt",
       "first line\nsecond line\nthird line", true},
      {"› first line\n  second line\n\n  after blank", "first line\nsecond line", true},
      {"› first\n  claude is thinking", "first", false},
      {"› first\nnot indented", "first", false},
      {"› first\n... more\n\tand tab", "first\n... more\nand tab", true},
      {"> a\n  ? for shortcuts", "a", false},
      {"no prompt here\njust text", "", false},
      {"PS C:\\Users\\me> Get-ChildItem", "Get-ChildItem", false},
      {"C:\\Users\\me>dir /w", "dir /w", false},
      {"$ echo hi", "echo hi", false},
      {"line\r\nuser@host:/tmp# whoami\r\n", "whoami", false},
  };
  for (const auto& c : cases) {
    auto got = extract_terminal_prompt_text(c.text);
    EXPECT_EQ(got.text, c.want) << c.text;
    EXPECT_EQ(got.is_multi_line, c.multi) << c.text;
  }
}

TEST(TerminalPrompt, Strip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice@mac:~/src$ ls -la", "ls -la"},
      {"alice@mac:~/src$   ", ""},
      {"›  hello ", "hello"},
      {"❯", ""},
      {">>> print(1)", "print(1)"},
      {"PS C:\\> dir", "dir"},
      {"C:\\Windows>ver", "ver"},
      {"word%", "word%"},
      {"root@box:/# apt update", "apt update"},
      {"% ls", "ls"},
      {"plain text", "plain text"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(strip_terminal_prompt(line), want) << line;
}

TEST(TerminalPrompt, TerminalApplicationNames) {
  for (const char* yes : {"Terminal", " iTerm2 ", "WezTerm", "Alacritty", "kitty", "Ghostty",
                          "Hyper", "Tabby", "Warp", "终端", "GNOME Terminal"})
    EXPECT_TRUE(macos::is_terminal_app_name(yes)) << yes;
  for (const char* no : {"Safari", "Code", "终端机", ""})
    EXPECT_FALSE(macos::is_terminal_app_name(no)) << no;
}

}  // namespace
}  // namespace quenby_platform
