/*
 * Turns an HTML page, given as text or as a file under the working directory, into one document
 * with its images inlined, and sends it to be published or previewed. A tool call reads its
 * arguments first, then has the page validated through run_blocking, and only a page that passes
 * goes into the request. Validation reads the files, replaces asset names with data: URLs, puts a
 * doctype in front where needed and refuses a page whose loading tags name a network address.
 * Failures travel as PageError values that keep the case and its details until to_string words
 * them.
 */
#include "mcp/tools/pages.h"

#include <expat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include <boost/json/object.hpp>

#include "mcp/engine/lookups.h"
#include "mcp/tools/design.h"
#include "mcp/tools/tool_steps.h"
#include "proto/path_rules.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/json_error.h"
#include "util/utf8.h"

namespace rovedizi::mcp::tools {
namespace fs = std::filesystem;
namespace json = boost::json;
using engine::text_of;
using engine::ToolError;

namespace {

// 4,194,304 bytes. The bound holds for the page file, for each asset file and for the finished
// page, where an asset counts in base64: a 3 MiB image takes 4,194,304 characters there and, once
// used, overruns the limit by itself.
constexpr std::uint64_t kPageLimit = 4 * 1024 * 1024;
constexpr std::size_t kMostAssets = 16;
constexpr std::size_t kShownUrl = 60;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

using ReadError = PageFileError;

ReadError read_error(ReadError::Kind kind, std::error_code code = {}, std::uint64_t size = 0) {
  return {kind, code, size};
}

// The text after leading byte-order marks and white space.
std::string_view skip_lead(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return util::trim_start(text);
}

// Decides where an asset name ends in the page text, and whether the character before "asset:"
// makes it the tail of a longer word.
bool is_name_char(char c) {
  return util::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
}

// A vertical tab is not white space in HTML, so it stays part of a name or value.
bool is_html_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The file's canonical path inside the canonical working directory.
std::expected<fs::path, ReadError> resolve_in_workdir(const std::string& path,
                                                      const fs::path& workdir) {
  // Both slashes count on every platform, so mixed forms such as "/\host" are also stopped before
  // canonical() touches the path.
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  // "//host/share" names a network share: never looked up.
  if (path.size() >= 2 && separator(path[0]) && separator(path[1]))
    return std::unexpected(read_error(ReadError::Kind::Outside));
  std::error_code ec;
  const auto root = fs::canonical(workdir, ec);
  if (ec) return std::unexpected(read_error(ReadError::Kind::Io, ec));
  // Symbolic links and ".." are resolved before the comparison, so a link that leads out of the
  // directory ends as Outside. An absolute path replaces workdir in this join and must still lie
  // under root. canonical() needs an existing target, so a missing file is reported as Io.
  const auto file = fs::canonical(workdir / path, ec);
  if (ec) return std::unexpected(read_error(ReadError::Kind::Io, ec));
  auto inside = file.begin();
  // Compared part by part, not as strings: with root /w/app, the file /w/app2/x differs at app2
  // although "/w/app" is a prefix of it. The root itself passes here and is refused later as not a
  // regular file.
  for (auto part = root.begin(); part != root.end(); ++part, ++inside) {
    if (inside == file.end() || *inside != *part)
      return std::unexpected(read_error(ReadError::Kind::Outside));
  }
  return file;
}

std::expected<std::string, ReadError> read_file_limited(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(read_error(ReadError::Kind::Io, ec));
  // Opening a pipe or a device could block or never reach an end, so it is refused before the
  // open.
  if (!fs::is_regular_file(status)) return std::unexpected(read_error(ReadError::Kind::NotAFile));
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(read_error(ReadError::Kind::Io, ec));
  // Refusing by the reported size avoids reading a huge file and lets the error tell its full
  // size.
  if (size > limit) return std::unexpected(read_error(ReadError::Kind::TooLarge, {}, size));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        read_error(ReadError::Kind::Io, std::error_code(errno, std::generic_category())));
  // One byte beyond the limit is requested, so a file that grew after the size check shows up as
  // limit + 1 bytes instead of being cut unnoticed. A shorter file sets eof and fail but not bad,
  // and gcount() gives its real length.
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::unexpected(read_error(ReadError::Kind::ReadFailed));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > limit)
    return std::unexpected(read_error(ReadError::Kind::TooLarge, {}, bytes.size()));
  return bytes;
}

// Whether the text parses as XML whose root element is svg in the SVG namespace. Namespace
// processing on; no external DTD or entity is ever loaded (expat loads none without a handler,
// and entity declarations are refused before parsing).
bool is_svg_document(std::string_view text) {
  struct Root {
    bool seen = false;
    bool svg = false;
  } root;
  // Expat reports a namespaced name as URI, separator, local name. The handler can therefore test
  // namespace and element in one comparison, whatever prefix the document uses.
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x1f');
  if (!parser) return false;
  XML_SetUserData(parser, &root);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* r = static_cast<Root*>(data);
        // Only the first start tag, the root, is judged; an svg element nested in another root
        // does not count.
        if (r->seen) return;
        r->seen = true;
        r->svg = std::string_view(name) == "http://www.w3.org/2000/svg\x1fsvg";
      },
      nullptr);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole text is passed as the final chunk, so a truncated document fails even when its root
  // was svg. Bytes coming from validate_html_page are at most kPageLimit, which fits an int.
  const bool parsed =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed && root.svg;
}

std::string page_read_text(const std::string& path, const ReadError& error) {
  switch (error.kind) {
    case ReadError::Kind::Io:
      return "Can't read " + path + ": " + error.code.message();
    case ReadError::Kind::ReadFailed:
      return "Can't read " + path + ": read failed";
    case ReadError::Kind::NotAFile:
      return path + " is not a file.";
    case ReadError::Kind::Outside:
      return path + " is outside your working directory. Read it yourself and pass it as html.";
    case ReadError::Kind::TooLarge:
      return proto::page_too_large_message(error.size);
  }
  // Reached only by a kind that no case handles.
  return {};
}

std::string asset_read_text(const std::string& name, const std::string& path,
                            const ReadError& error) {
  switch (error.kind) {
    case ReadError::Kind::Io:
      return "asset '" + name + "': can't read " + path + ": " + error.code.message();
    case ReadError::Kind::ReadFailed:
      return "asset '" + name + "': can't read " + path + ": read failed";
    case ReadError::Kind::NotAFile:
      return "asset '" + name + "': " + path + " is not a file.";
    case ReadError::Kind::Outside:
      return "asset '" + name + "': " + path + " is outside your working directory.";
    // Three bytes become four characters, with any remainder dropped: 6,000,000 bytes are told as
    // 8,000,000.
    case ReadError::Kind::TooLarge:
      // The size it would take as base64.
      return proto::page_too_large_message(error.size / 3 * 4);
  }
  return {};
}

std::string shown_url(std::string_view url) {
  // Whole characters: the cut never splits one.
  std::size_t bytes = 0;
  // The limit counts characters, not bytes: 60 characters of three bytes each keep 180 bytes. The
  // lead byte of each UTF-8 sequence gives its length.
  std::size_t count = 0;
  while (bytes < url.size() && count < kShownUrl) {
    const auto lead = static_cast<unsigned char>(url[bytes]);
    bytes += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++count;
  }
  // A sequence broken off at the end can carry bytes past the size, hence ">=". Text shown whole
  // gets no ellipsis.
  if (bytes >= url.size()) return std::string(url);
  return std::string(url.substr(0, bytes)) + "…";
}

// A leading "//" counts because a browser completes it with a scheme and fetches it. White space
// around the value and the case of the scheme make no difference to a browser, so they make none
// here. Relative paths, fragments and data: URLs give false.
bool is_network_url(std::string_view value) {
  const auto text = util::trim(value);
  return text.starts_with("//") || util::ascii_istarts_with(text, "http:") ||
         util::ascii_istarts_with(text, "https:");
}

// Splits on white space alone, so the commas inside a data: URL do not break it up; commas at the
// ends of a piece are then stripped. "a.png 1x, //host/b.png 2x" gives a.png, 1x, //host/b.png and
// 2x, and the third is returned.
std::optional<std::string> srcset_network_url(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_html_space(value[i])) ++i;
    const auto start = i;
    while (i < value.size() && !is_html_space(value[i])) ++i;
    auto piece = value.substr(start, i - start);
    while (!piece.empty() && piece.front() == ',') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ',') piece.remove_suffix(1);
    if (!piece.empty() && is_network_url(piece)) return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace

// Judges by content, not by file name. The binary signatures are tried first, and only valid UTF-8
// text goes on to the XML parser.
std::optional<std::string> image_mime_type(std::string_view bytes) {
  auto at = [&](std::size_t offset, std::string_view expected) {
    return bytes.size() >= offset + expected.size() &&
           bytes.substr(offset, expected.size()) == expected;
  };
  // The signature takes 8 bytes and the first chunk's length 4 more, so the chunk type IHDR stands
  // at bytes 12 to 15.
  if (bytes.size() >= 16 && at(0, "\x89PNG\r\n\x1a\n") && at(12, "IHDR")) return "image/png";
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are not compared. The last letter of the first chunk's
  // type separates lossy (a space), lossless (L) and extended (X) files; the size test must come
  // before bytes[15] is read.
  if (bytes.size() >= 16 && at(0, "RIFF") && at(8, "WEBP") && at(12, "VP8") &&
      (bytes[15] == ' ' || bytes[15] == 'L' || bytes[15] == 'X'))
    return "image/webp";
  // Entities defined in terms of each other can expand a small file into an enormous text, so a
  // declaration is refused before expat sees it.
  if (!util::is_valid_utf8(bytes) || bytes.find("<!ENTITY") != std::string_view::npos)
    return std::nullopt;
  auto text = bytes;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (is_svg_document(text)) return "image/svg+xml";
  return std::nullopt;
}

// Scans from one "<" to the next, reads each tag's name and attributes, and returns the first
// network address found in src, href or srcset of a tag in kLoading. The href of an ordinary link
// is not reported, as nothing is fetched until a reader follows it. Comments and raw text are
// jumped over, because markup quoted there is not markup.
std::optional<std::string> first_network_url(std::string_view page) {
  constexpr std::array<std::string_view, 7> kLoading = {"script", "link",  "img",   "source",
                                                        "video",  "audio", "iframe"};
  constexpr std::array<std::string_view, 4> kRawText = {"script", "style", "textarea", "title"};
  std::size_t i = 0;
  while ((i = page.find('<', i)) != std::string_view::npos) {
    if (page.substr(i).starts_with("<!--")) {
      const auto body = i + 4;
      // An opener followed directly by ">" or "->" is already a complete comment in HTML. Without
      // these two cases the search below would run on to a later comment's end and skip the real
      // tags between.
      if (page.substr(body).starts_with(">")) {
        i = body + 1;
        continue;
      }
      if (page.substr(body).starts_with("->")) {
        i = body + 2;
        continue;
      }
      const auto end = page.find("-->", body);
      const auto bang = page.find("--!>", body);
      // The closers are three and four characters long, and the earlier one ends the comment;
      // page.size() stands in for one that was not found, so min picks the other.
      const auto close = std::min(end == std::string_view::npos ? page.size() : end + 3,
                                  bang == std::string_view::npos ? page.size() : bang + 4);
      // An unclosed comment swallows the rest of the page, so no tag can follow.
      if (end == std::string_view::npos && bang == std::string_view::npos) return std::nullopt;
      i = close;
      continue;
    }
    // A "<" opens a tag only before a letter; "a < b", closing tags and the doctype are stepped
    // over by one character.
    if (i + 1 >= page.size() || !util::is_ascii_alpha(page[i + 1])) {
      ++i;
      continue;
    }
    // A tag: its name, then its attributes.
    std::size_t j = i + 1;
    while (j < page.size() && !is_html_space(page[j]) && page[j] != '/' && page[j] != '>') ++j;
    const auto tag = page.substr(i + 1, j - i - 1);
    bool loads = false;
    for (auto name : kLoading) loads = loads || util::ascii_iequals(tag, name);
    // The attributes are walked even for tags that load nothing, because i must land after the
    // tag's real end: a ">" inside a quoted value does not close it.
    while (j < page.size()) {
      if (is_html_space(page[j]) || page[j] == '/') {
        ++j;
        continue;
      }
      if (page[j] == '>') {
        ++j;
        break;
      }
      // Each round moves forward: a stray "=" gives an empty name, but k then steps past it.
      const auto name_start = j;
      while (j < page.size() && !is_html_space(page[j]) && page[j] != '/' && page[j] != '=' &&
             page[j] != '>')
        ++j;
      const auto attribute = page.substr(name_start, j - name_start);
      // Looks ahead for "=" without moving j, so after an attribute with no value, as in "hidden
      // src=x", the next name is still read as its own attribute.
      auto k = j;
      while (k < page.size() && is_html_space(page[k])) ++k;
      std::string_view value;
      bool has_value = false;
      if (k < page.size() && page[k] == '=') {
        ++k;
        while (k < page.size() && is_html_space(page[k])) ++k;
        if (k < page.size() && (page[k] == '"' || page[k] == '\'')) {
          const char quote = page[k];
          const auto end = page.find(quote, k + 1);
          value = page.substr(k + 1, (end == std::string_view::npos ? page.size() : end) - k - 1);
          // An unclosed quote takes the rest of the page as its value, which also ends the
          // attribute loop.
          j = end == std::string_view::npos ? page.size() : end + 1;
        } else {
          // An unquoted value does not stop at "/", or an address would be cut short.
          const auto start = k;
          while (k < page.size() && !is_html_space(page[k]) && page[k] != '>') ++k;
          value = page.substr(start, k - start);
          j = k;
        }
        has_value = true;
      }
      // Stands after j has moved past the value, so the loop goes on with the next attribute.
      if (!loads || !has_value) continue;
      if ((util::ascii_iequals(attribute, "src") || util::ascii_iequals(attribute, "href")) &&
          is_network_url(value))
        return std::string(util::trim(value));
      if (util::ascii_iequals(attribute, "srcset")) {
        if (auto url = srcset_network_url(value)) return url;
      }
    }
    i = j;
    // Raw text runs to its closing tag.
    for (auto name : kRawText) {
      if (!util::ascii_iequals(tag, name)) continue;
      // The scan resumes at the "</" of the matching closing tag, which the outer loop then steps
      // over since no letter follows the "<". If that tag is missing, the rest of the page is text
      // and holds no more tags.
      std::size_t close = i;
      bool found = false;
      while ((close = page.find("</", close)) != std::string_view::npos) {
        if (util::ascii_istarts_with(page.substr(close + 2), name)) {
          found = true;
          break;
        }
        close += 2;
      }
      if (!found) return std::nullopt;
      i = close;
    }
  }
  return std::nullopt;
}

std::string to_string(const PageError& error) {
  using Case = PageError::Case;
  switch (error.which) {
    case Case::HtmlOrPath:
      return "Pass html or path, not both.";
    case Case::Unreadable:
      // Unreadable is built below with its cause in file; the shorter text serves an error that
      // carries none.
      return error.file ? page_read_text(error.path, *error.file) : "Can't read " + error.path;
    case Case::NotHtmlFile:
      return error.path + " is not an .html file.";
    case Case::NotUtf8:
      return error.path + " is not UTF-8 text.";
    case Case::NotPageStart:
      return error.path + " doesn't start like an HTML page.";
    case Case::Empty:
      return "The page is empty.";
    case Case::TooManyAssets:
      return "A page takes at most " + std::to_string(kMostAssets) + " assets.";
    case Case::BadAssetName:
      return "asset name '" + error.asset +
             "' must be a plain file name (letters, digits, '.', '-', '_')";
    case Case::AssetUnreadable:
      return error.file ? asset_read_text(error.asset, error.path, *error.file)
                        : "asset '" + error.asset + "': can't read " + error.path;
    case Case::AssetNotImage:
      return "asset '" + error.asset + "' is not a PNG, JPEG, GIF, WebP or SVG image.";
    case Case::UnknownAsset:
      return "The page uses asset:" + error.asset + " but assets has no " + error.asset + ".";
    case Case::TooLarge:
      return proto::page_too_large_message(error.size);
    case Case::LoadsNetwork:
      return "This page loads " + shown_url(error.url) +
             " and pages have no network. Inline it (write it into the page, or bundle to a file "
             "and pass path), or use an image in assets.";
    case Case::NoResult:
      return "background task failed";
  }
  return {};
}

// The first failed check decides the answer, in this order: source, page file, emptiness, assets,
// markers, size, doctype, network, size again. It reads files and so may block, which is why
// call_page_tool hands it to run_blocking. On success the result is the complete text to send.
std::expected<std::string, PageError> validate_html_page(const PageSource& source,
                                                         const fs::path& workdir) {
  using Case = PageError::Case;
  auto refused = [](Case which, std::string path = {}, std::string asset = {}) {
    return std::unexpected(PageError{which, std::move(path), std::move(asset), {}, 0, {}});
  };
  // Equal means both were given or neither was; both cases get the same refusal.
  if (source.html.has_value() == source.path.has_value()) return refused(Case::HtmlOrPath);
  std::string page;
  if (source.path) {
    const auto& path = *source.path;
    auto resolved = resolve_in_workdir(path, workdir);
    if (!resolved)
      return std::unexpected(PageError{Case::Unreadable, path, {}, resolved.error(), 0, {}});
    auto bytes = read_file_limited(*resolved, kPageLimit);
    if (!bytes) return std::unexpected(PageError{Case::Unreadable, path, {}, bytes.error(), 0, {}});
    // Taken from the resolved path, so a link named page.html that leads to notes.txt is refused.
    // The comparison is case-sensitive.
    const auto extension = resolved->extension().string();
    if (extension != ".html" && extension != ".htm") return refused(Case::NotHtmlFile, path);
    if (!util::is_valid_utf8(*bytes)) return refused(Case::NotUtf8, path);
    const auto lead = skip_lead(*bytes);
    // Only a file must begin with "<"; text passed as html may be a bare fragment. A blank file
    // passes here and gets the Empty refusal below.
    if (!lead.empty() && lead.front() != '<') return refused(Case::NotPageStart, path);
    page = std::move(*bytes);
  } else {
    page = *source.html;
  }
  if (skip_lead(page).empty()) return refused(Case::Empty);

  // Every asset is loaded and checked, used or not.
  if (source.assets.size() > kMostAssets) return refused(Case::TooManyAssets);
  std::map<std::string, std::string> urls;
  for (const auto& [name, path] : source.assets) {
    if (!proto::is_valid_asset_name(name)) return refused(Case::BadAssetName, {}, name);
    auto resolved = resolve_in_workdir(path, workdir);
    if (!resolved)
      return std::unexpected(PageError{Case::AssetUnreadable, path, name, resolved.error(), 0, {}});
    auto bytes = read_file_limited(*resolved, kPageLimit);
    if (!bytes)
      return std::unexpected(PageError{Case::AssetUnreadable, path, name, bytes.error(), 0, {}});
    const auto mime = image_mime_type(*bytes);
    if (!mime) return refused(Case::AssetNotImage, {}, name);
    urls[name] = "data:" + *mime + ";base64," + util::base64_encode(*bytes);
  }

  // "asset:<name>" becomes the asset's data: URL; an unknown name in an attribute or string
  // fails, in running text it stays.
  struct Replacement {
    std::size_t at;
    std::size_t length;
    // Points into urls, whose nodes stay in place; the map must outlive the rebuilding of the
    // page.
    const std::string* url;
  };
  std::vector<Replacement> replacements;
  // The final size is worked out before anything is built, so an image used many times is refused
  // without making the copies. In a page of 1,000 bytes, "asset:a.png" (11) replaced by a URL of
  // 500 gives 1,000 - 11 + 500 = 1,489.
  std::uint64_t size = page.size();
  bool overflow = false;
  constexpr std::string_view kMarker = "asset:";
  for (std::size_t at = 0; (at = page.find(kMarker, at)) != std::string::npos;) {
    const char before = at == 0 ? '\0' : page[at - 1];
    const auto name_start = at + kMarker.size();
    // In "myasset:x" the marker is the tail of a longer word, not a reference.
    if (at > 0 && is_name_char(before)) {
      at = name_start;
      continue;
    }
    auto end = name_start;
    while (end < page.size() && is_name_char(page[end])) ++end;
    if (end == name_start) {
      at = name_start;
      continue;
    }
    std::string name = page.substr(name_start, end - name_start);
    auto found = urls.find(name);
    // The exact name is tried first, then the name without trailing '.', '-' and '_', so
    // "asset:logo.png." at the end of a sentence still finds logo.png.
    if (found == urls.end()) {
      while (!name.empty() && (name.back() == '.' || name.back() == '-' || name.back() == '_'))
        name.pop_back();
      found = urls.find(name);
    }
    if (found == urls.end()) {
      // These characters open an attribute value, a CSS url() or a script string, where an unknown
      // name would leave a broken image. The error shows the name without its trailing
      // punctuation.
      if (before == '"' || before == '\'' || before == '(' || before == '=' || before == '`')
        return refused(Case::UnknownAsset, {}, name);
      at = end;
      continue;
    }
    // Counts the name that matched, not the text scanned: for "asset:logo.png." that is 6 + 8 = 14
    // characters, and the final dot stays in the page.
    const auto replaced = kMarker.size() + found->first.size();
    replacements.push_back({at, replaced, &found->second});
    // The replaced text is part of the page, so taking it off never goes below zero; a data:
    // URL may be shorter than the text it replaces, so the two steps stay apart.
    size -= replaced;
    // Compares with the room left, because an unsigned sum wraps silently. A wrapped size could
    // look small, so the flag is kept until after the loop.
    if (size > std::numeric_limits<std::uint64_t>::max() - found->second.size()) overflow = true;
    size += found->second.size();
    at += replaced;
  }
  // For a page passed as html this is the first size check; a file was already held to the limit
  // when read.
  if (overflow || size > kPageLimit)
    return std::unexpected(PageError{Case::TooLarge, {}, {}, {}, size, {}});
  if (!replacements.empty()) {
    std::string inlined;
    inlined.reserve(size);
    std::size_t from = 0;
    // The page was not changed during the scan, so the recorded offsets still hold. They rise and
    // never overlap, and one pass copies the text between them.
    for (const auto& r : replacements) {
      inlined.append(page, from, r.at - from);
      inlined += *r.url;
      from = r.at + r.length;
    }
    inlined.append(page, from);
    page = std::move(inlined);
  }

  // A doctype in front, unless one follows leading comments and white space.
  std::string_view rest = page;
  // Each round drops one comment, so several in a row are passed. An unclosed comment leaves rest
  // empty, and a doctype is then added.
  for (;;) {
    rest = skip_lead(rest);
    if (!rest.starts_with("<!--")) break;
    const auto end = rest.find("-->", 4);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 3);
  }
  if (!util::ascii_istarts_with(rest, "<!doctype")) page = "<!doctype html>" + page;

  // Runs after inlining, so asset references already read as data: URLs and do not count as
  // network addresses.
  if (auto url = first_network_url(page))
    return std::unexpected(PageError{Case::LoadsNetwork, {}, {}, {}, 0, std::move(*url)});
  // Repeated because the doctype may have added 15 bytes: a page of 4,194,300 passes the first
  // check and has 4,194,315 here.
  if (page.size() > kPageLimit)
    return std::unexpected(PageError{Case::TooLarge, {}, {}, {}, page.size(), {}});
  return page;
}

namespace {

// The arguments of show_html (title and the page) or of html_preview (appearance, width and the
// page), read whole before the page is checked. Keys naming no member of the tool's record are
// skipped.
struct PageArgs {
  PageSource source;
  std::optional<std::string> title;
  std::optional<std::string> appearance;
  std::optional<json::value> width;
};

using TextRead = std::expected<std::optional<std::string>, util::JsonError>;

// Absent and null both give an empty optional; the outer expected fails only for a value of
// another type.
TextRead optional_text(const json::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  if (!found || found->is_null()) return std::nullopt;
  if (!found->is_string()) return std::unexpected(util::invalid_type(*found, "a string"));
  return std::string(found->as_string());
}

// The number stays a JSON value, since it is only checked here and then passed on unchanged.
std::expected<std::optional<json::value>, util::JsonError> optional_u32(const json::object& object,
                                                                        std::string_view key) {
  const auto* found = object.if_contains(key);
  if (!found || found->is_null()) return std::nullopt;
  if (!found->is_uint64() && !found->is_int64())
    return std::unexpected(util::invalid_type(*found, "u32"));
  // Boost.JSON may hold a whole number as signed or unsigned, so each kind has its own range test.
  // -1 and 4294967296 are invalid values, while 800.0 is a double and was refused above as a wrong
  // type.
  const bool fits = found->is_uint64() ? found->as_uint64() <= 0xFFFFFFFFu
                                       : found->as_int64() >= 0 && found->as_int64() <= 0xFFFFFFFF;
  if (!fits) return std::unexpected(util::invalid_value(*found, "u32"));
  return *found;
}

// One member of the page arguments, read by its type; keys of no member are skipped.
std::optional<util::JsonError> read_page_member(PageArgs& args, std::string_view key,
                                                const json::object& object, bool show) {
  auto text_into = [&](std::optional<std::string>& slot) -> std::optional<util::JsonError> {
    auto read = optional_text(object, key);
    if (!read) return std::move(read.error());
    slot = std::move(*read);
    return std::nullopt;
  };
  if (key == "html") return text_into(args.source.html);
  if (key == "path") return text_into(args.source.path);
  // show selects which keys count. A key of the other tool, such as width in show_html, is skipped
  // whatever its type.
  if (show && key == "title") {
    // The title is required: null is no title but a value of the wrong type.
    const auto& title = object.at(key);
    if (!title.is_string()) return util::invalid_type(title, "a string");
    args.title = std::string(title.as_string());
    return std::nullopt;
  }
  if (!show && key == "appearance") return text_into(args.appearance);
  if (!show && key == "width") {
    auto width = optional_u32(object, key);
    if (!width) return std::move(width.error());
    args.width = std::move(*width);
    return std::nullopt;
  }
  if (key != "assets") return std::nullopt;
  const auto& assets = object.at(key);
  // Null is refused here, whereas a null html or path counts as absent.
  if (!assets.is_object()) return util::invalid_type(assets, "a map");
  for (const auto& member : assets.as_object()) {
    if (!member.value().is_string()) return util::invalid_type(member.value(), "a string");
    args.source.assets[std::string(member.key())] = std::string(member.value().as_string());
  }
  return std::nullopt;
}

// The members are read in the order of the object's keys: the first value of a wrong type
// fails the read, and a missing title is told only after every key was read.
std::expected<PageArgs, util::JsonError> read_page_args(const json::value& arguments, bool show) {
  if (!arguments.is_object())
    return std::unexpected(
        util::invalid_type(arguments, show ? "struct ShowArgs" : "struct PreviewArgs"));
  const auto& object = arguments.as_object();
  PageArgs args;
  for (const auto& member : object) {
    if (auto failed = read_page_member(args, member.key(), object, show))
      return std::unexpected(std::move(*failed));
  }
  if (show && !args.title) return std::unexpected(util::missing_field("title"));
  return args;
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them across every suspension,
// even if the caller's own objects are gone.
ToolReply call_page_tool(std::shared_ptr<McpContext> context, std::string name,
                         json::value arguments) {
  if (name != "show_html" && name != "html_preview")
    co_return std::unexpected(ToolError("unknown page tool: " + name));
  // Checked up front because both requests carry the chat id, which is dereferenced below.
  if (!context->chat_id)
    co_return std::unexpected(
        ToolError(name + " only works from an agent Rovedizi launched in a chat"));
  const bool show = name == "show_html";
  auto args = read_page_args(arguments, show);
  if (!args) co_return std::unexpected(ToolError(name + "'s arguments are invalid", args.error()));
  std::error_code ec;
  // Read once and handed on, so the page and its assets are resolved against the same directory.
  const auto workdir = fs::current_path(ec);
  if (ec) co_return std::unexpected(ToolError("Can't find your working directory", ec));
  // Captures copies, so the check does not depend on args, which is still needed below for title,
  // width and appearance.
  auto check = [source = args->source, workdir] { return validate_html_page(source, workdir); };
  // Starts out as an error, so if run_blocking throws, the call still ends with a PageError to
  // report.
  std::expected<std::string, PageError> page =
      std::unexpected(PageError{PageError::Case::NoResult, {}, {}, {}, 0, {}});
  try {
    page = co_await util::run_blocking(check);
  } catch (...) {
    // Out of memory, as a rule: the call is answered rather than left waiting.
  }
  if (!page) co_return std::unexpected(ToolError(util::KeptError(std::move(page.error()))));
  json::object params{{"chatId", *context->chat_id}};
  if (show) {
    params["title"] = *args->title;
    params["html"] = std::move(*page);
    TRY_STEP(result, call_design_tool(context, "PublishHtml", std::move(params)));
    json::object out;
    out["page"] = std::move(*result);
    out["message"] =
        "Shown as a picture to readers on macOS with a tested WebKit; anywhere else the reader "
        "sees only its title. Don't repeat the page, but say its main point in your reply.";
    co_return out;
  }
  params["html"] = std::move(*page);
  // An option that was not given is left out of the request rather than sent as null.
  if (args->width) params["width"] = *args->width;
  if (args->appearance) params["appearance"] = *args->appearance;
  TRY_STEP(result, call_design_tool(context, "PreviewHtml", std::move(params)));
  // Null when the reply is not an object; each read below then falls back, to image/png, empty
  // data, and null for contentHeight and console, so the keys are present in any case.
  const auto* reply = result->if_object();
  json::object out;
  const auto mime = reply ? text_of(*reply, "mime") : std::nullopt;
  const auto data = reply ? text_of(*reply, "base64") : std::nullopt;
  out["_mcpImage"] =
      json::object{{"mimeType", mime.value_or("image/png")}, {"data", data.value_or("")}};
  const auto* height = reply ? reply->if_contains("contentHeight") : nullptr;
  out["contentHeight"] = height ? *height : json::value();
  const auto* console = reply ? reply->if_contains("console") : nullptr;
  out["console"] = console ? *console : json::value();
  co_return out;
}

}  // namespace rovedizi::mcp::tools
