// The written text of a list result that changes a few rows at a time (the chat list a watch
// stream sends whole after every change), written once per snapshot of the list. The cache
// keeps the snapshot it wrote last and where each row's text lies in that text; a row of the new
// snapshot equal to the row of the same key in the last one takes its text from there, and only
// the rows that differ are written. A list whose snapshots share their unchanged row objects
// (registry::ChatList) is compared by row address, so one chat renamed in a list of 1,000 costs
// one row compared and written, and one copy of the list's text.
//
// `List` is a random-access list of rows (std::vector<Row>, registry::ChatList): size(),
// operator[] giving `const Row&`, iteration, and `value_type` naming Row.
//
// The text is exactly what writing the whole list at once gives: "[", the rows' texts joined by
// ",", "]" (write_result writes a list so, and each row's text is what `write_row` gives for it
// alone). Not thread-safe: its owner calls it from one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rovedizi::rpc_types {

template <class List>
class ListTextCache {
 public:
  using Row = typename List::value_type;
  // One row's compact JSON text, or nothing when the writer fails (the list's text is then null).
  using WriteRow = std::function<std::optional<std::string>(const Row&)>;
  // `key` names each row uniquely within a snapshot.
  using Text = std::shared_ptr<const std::string>;
  ListTextCache(WriteRow write_row, std::string Row::*key)
      : write_row_(std::move(write_row)), key_(key) {}

  // The list's text, the one text of this snapshot however often asked; null when a row's
  // writer failed.
  Text text(const std::shared_ptr<const List>& snapshot) {
    if (written_ && snapshot == rows_) return text_;
    write(snapshot);
    return text_;
  }

 private:
  // The text of the last snapshot's row at `index`, within the last text.
  std::string_view last_text(std::size_t index) const {
    const std::size_t begin = index == 0 ? 1 : ends_[index - 1] + 1;
    return std::string_view(*text_).substr(begin, ends_[index] - begin);
  }

  // Where the row keyed `key` stood in the last snapshot, looked for at `guess` first: rows keep
  // their order between snapshots, so the map is built only when a row came or went.
  std::optional<std::size_t> last_index(std::string_view key, std::size_t guess) {
    const auto& last = *rows_;
    if (guess < last.size() && last[guess].*key_ == key) return guess;
    if (!index_built_) {
      for (std::size_t i = 0; i < last.size(); ++i) by_key_.emplace(last[i].*key_, i);
      index_built_ = true;
    }
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return std::nullopt;
    return found->second;
  }

  // The last snapshot keeps its rows alive, so a new snapshot's row at the same address is
  // the very row object (shared between snapshots), unchanged.
  static bool same_row(const Row& last, const Row& next) { return &last == &next || last == next; }

  void write(const std::shared_ptr<const List>& snapshot) {
    const bool reuse = written_ && text_ && rows_;
    std::string out;
    out.reserve(reuse ? text_->size() + text_->size() / 8 : 256);
    std::vector<std::size_t> ends;
    ends.reserve(snapshot->size());
    out.push_back('[');
    bool failed = false;
    std::size_t guess = 0;
    for (const Row& row : *snapshot) {
      if (!ends.empty()) out.push_back(',');
      std::optional<std::size_t> last = reuse ? last_index(row.*key_, guess) : std::nullopt;
      if (last) guess = *last + 1;
      if (last && same_row((*rows_)[*last], row)) {
        out.append(last_text(*last));
      } else if (auto text = write_row_(row)) {
        out.append(*text);
      } else {
        failed = true;
        break;
      }
      ends.push_back(out.size());
    }
    out.push_back(']');
    by_key_.clear();
    index_built_ = false;
    written_ = true;
    if (failed) {
      rows_ = snapshot;
      text_ = nullptr;
      ends_.clear();
      return;
    }
    rows_ = snapshot;
    text_ = std::make_shared<const std::string>(std::move(out));
    ends_ = std::move(ends);
  }

  WriteRow write_row_;
  std::string Row::*key_;
  bool written_ = false;
  std::shared_ptr<const List> rows_;  // the snapshot of text_
  Text text_;
  std::vector<std::size_t> ends_;  // where each row's text ends in *text_
  bool index_built_ = false;       // by_key_ holds rows_'s keys, during one write
  std::unordered_map<std::string_view, std::size_t> by_key_;
};

}  // namespace rovedizi::rpc_types
