/*
 * Decides whether a pull request passes a list of filters and whether a name fits a wildcard
 * pattern. `matches` gathers the texts of the filter's field, folds case for the author fields and
 * compares by operator, with regular expressions as the last resort; `matches_all` joins the
 * filters with a logical and. Nothing is cached, so a pattern is compiled again at each use.
 */
#include "engine/automations/filters.h"

#include <re2/re2.h>

#include "util/lower_case.h"
#include "util/utf8.h"

namespace rovedizi::automations::filters {

namespace {

// Decodes to code points so that "?" takes one character rather than one byte: "é" is two bytes in
// UTF-8 but one element here.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = util::decode_at(text, at);
    out.push_back(decoded.code_point);
    at += decoded.length;
  }
  return out;
}

// Labels give zero or more subjects, the other fields exactly one. A field name not listed here
// reads as the author association.
std::vector<std::string> subjects_of(const std::string& field, const PullRequestFields& pr) {
  if (field == "author") return {pr.author};
  if (field == "title") return {pr.title};
  if (field == "body") return {pr.body};
  if (field == "base") return {pr.base};
  if (field == "head") return {pr.head};
  if (field == "labels") return pr.labels;
  if (field == "draft") return {pr.draft ? "true" : "false"};
  if (field == "merged") return {pr.merged ? "true" : "false"};
  return {pr.authorAssociation};
}

}  // namespace

std::string to_string(const PatternError& error) {
  return "Invalid pattern " + error.pattern + ": " + error.reason;
}

std::expected<std::shared_ptr<const re2::RE2>, PatternError> compile_pattern(
    std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // The group keeps alternatives inside both anchors: without it, `main|dev` would become
  // `^main|dev$`, which ties "main" only to the start and "dev" only to the end.
  auto re = std::make_shared<re2::RE2>("^(?:" + std::string(pattern) + ")$", options);
  if (!re->ok()) return std::unexpected(PatternError{std::string(pattern), re->error()});
  return re;
}

bool matches(const proto::Filter& filter, const PullRequestFields& pr,
             const std::optional<std::string>& login) {
  std::vector<std::string> subjects = subjects_of(filter.field, pr);
  std::vector<std::string> written = proto::filter_value_words(filter.value);
  // The copy is changed below while `written` stays intact for the regular expressions, where
  // lower-casing would turn `\D` into `\d`.
  std::vector<std::string> values = written;
  // Without a login, "@me" stays as it is and is compared literally.
  if (filter.field == "author" && login) {
    for (auto& v : values) {
      if (v == "@me") v = *login;
    }
  }
  if (filter.field == "author" || filter.field == "authorAssociation") {
    for (auto& s : subjects) s = util::unicode_lower_full(s);
    for (auto& v : values) v = util::unicode_lower_full(v);
  }
  // `equals`, `contains` and `starts_with` use only this first value; the list operators use them
  // all.
  const std::string first = values.empty() ? std::string() : values.front();
  auto any_subject = [&](auto pred) {
    for (const auto& s : subjects) {
      if (pred(s)) return true;
    }
    return false;
  };
  auto in_values = [&](const std::string& s) {
    for (const auto& v : values) {
      if (v == s) return true;
    }
    return false;
  };
  if (filter.op == "equals") return any_subject([&](const std::string& s) { return s == first; });
  if (filter.op == "contains")
    return any_subject([&](const std::string& s) { return s.find(first) != std::string::npos; });
  if (filter.op == "starts_with")
    return any_subject([&](const std::string& s) { return s.starts_with(first); });
  if (filter.op == "one_of") return any_subject(in_values);
  // One listed label is enough to fail: labels "bug" and "ui" against "ui" give false, while a
  // pull request without labels passes.
  if (filter.op == "not_one_of") return !any_subject(in_values);
  // Patterns as written, against the subjects as compared (lower case for author fields).
  for (const auto& pattern : written) {
    auto re = compile_pattern(pattern);
    // A pattern that does not compile counts as no match, and the remaining ones are still tried.
    if (!re) continue;
    for (const auto& s : subjects) {
      if (RE2::FullMatch(s, **re)) return true;
    }
  }
  return false;
}

// An empty list accepts any pull request.
bool matches_all(const std::vector<proto::Filter>& filters, const PullRequestFields& pr,
                 const std::optional<std::string>& login) {
  for (const auto& f : filters) {
    if (!matches(f, pr, login)) return false;
  }
  return true;
}

bool glob_match(std::string_view pattern_text, std::string_view name_text) {
  const std::u32string pattern = scalars(pattern_text);
  const std::u32string name = scalars(name_text);
  std::size_t p = 0, n = 0, star = std::u32string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      mark = n;
    } else if (star != std::u32string::npos) {
      // On a mismatch the latest star takes one more character and matching resumes after it. For
      // "a*c" and "abcc", the star first takes "b"; the pattern then ends at the first "c" with
      // one character left, so the star takes "bc" and the last "c" matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace rovedizi::automations::filters
