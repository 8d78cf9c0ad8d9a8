#pragma once

// A small, conservative reading of shell command lines: unwrap "sh -c" style wrappers, drop
// heredoc bodies, quoted text and comments, and split what is left into simple commands.
// Nothing here fails: text it cannot understand gives fewer commands.

#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::proto {

// Words of one simple command, as views into the cleaned text; word 0 is the program.
using SimpleCommand = std::vector<std::string_view>;

// The command line with a shell wrapper unwrapped, heredoc bodies dropped and quoting
// stripped (`strip_shell_quoting`).
std::string normalize_shell_command(std::string_view command_line);

// Quoted text becomes '' (double-quoted command substitutions are kept, appended on lines of
// their own at the end; those nested more than 16 deep are dropped with the quoted text),
// backslash escapes and comments are dropped.
std::string strip_shell_quoting(std::string_view text);

// Splits at ; & | ( ) { } backtick and line feed, then at whitespace, and removes wrapper
// words; pieces left without words give no command. The views point into `cleaned`.
std::vector<SimpleCommand> split_simple_commands(std::string_view cleaned);

// Drops leading "!", "do", "if", "env", "time", "sudo", "exec", "then", "else", "elif",
// "nohup", "while", "until", "command", "timeout <duration>" and VAR=value words.
SimpleCommand strip_command_wrappers(SimpleCommand words);

// A non-empty word that does not start with "~" or "-" and holds none of $ ' ` *.
bool is_literal_shell_word(std::string_view word);

}  // namespace rovedizi::proto
