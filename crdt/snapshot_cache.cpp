#include "crdt/snapshot_cache.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>

#include "crdt/doc_state.h"

namespace rovedizi::crdt::detail {

namespace {

std::atomic<std::size_t> reused_count{0};

// What the writer's log has named so far matches the cache's up to these counts.
struct Matched {
  std::size_t peers = 0;
  std::size_t containers = 0;
};

template <class T>
bool same_from(const std::vector<T>& written, const std::vector<T>& kept, std::size_t from) {
  return std::equal(written.begin() + static_cast<std::ptrdiff_t>(from), written.end(),
                    kept.begin() + static_cast<std::ptrdiff_t>(from));
}

// Whether a kept stretch stands at the writer's place: the changes it holds items of are the
// same ones there, and the log before it named the same peers and containers.
bool stands(const LogStretch& s, const FrozenSnapshot& frozen, const BodyBuilder& body,
            const SnapshotCache& cache, const Matched& matched) {
  if (body.peers().size() != s.peers_before || body.containers().size() != s.containers_before ||
      s.peers_before > s.peers_after || s.containers_before > s.containers_after ||
      s.peers_after > cache.peers.size() || s.containers_after > cache.containers.size())
    return false;
  if (!same_from(body.peers(), cache.peers, matched.peers) ||
      !same_from(body.containers(), cache.containers, matched.containers))
    return false;
  if (s.start.change + s.changes.size() > frozen.changes.size()) return false;
  for (std::size_t k = 0; k < s.changes.size(); ++k) {
    const FrozenChange& f = frozen.changes[s.start.change + k];
    if (f.peer != s.changes[k].first || f.index != s.changes[k].second) return false;
  }
  return s.end.item == 0 || s.end.item <= frozen.changes[s.end.change].ops();
}

}  // namespace

bool WrittenSnapshot::reused() const {
  return std::ranges::any_of(segments, &SnapshotSegment::reused) ||
         std::ranges::any_of(table, &TableSegment::reused);
}

std::string WrittenSnapshot::body() const {
  std::string out = lead;
  for (const TableSegment& t : table) out += t.raw;
  out += count;
  for (const SnapshotSegment& s : segments) out += s.raw;
  return out;
}

namespace {

// The container table after the log: the kept stretches that still stand from its first entry
// on (the log named the same peers, and the same containers up to their end), then the rest
// written now. The document's lock is held (the entries read the containers' ids).
void write_table(BodyBuilder& body, SnapshotCache& cache, WrittenSnapshot& out) {
  const std::vector<std::uint32_t>& containers = body.containers();
  const std::size_t log_peers = body.peers().size();
  bool standing = log_peers == cache.log_peers && log_peers <= cache.peers.size() &&
                  std::equal(body.peers().begin(), body.peers().end(), cache.peers.begin());
  std::size_t entries = 0;
  for (TableStretch& t : cache.table) {
    standing = standing && t.entries_before == entries && t.entries_after >= entries &&
               t.entries_after <= containers.size() && t.entries_after <= cache.containers.size() &&
               t.peers_before == body.peers().size() && t.peers_after >= t.peers_before &&
               t.peers_after <= cache.peers.size() &&
               std::equal(containers.begin() + static_cast<std::ptrdiff_t>(entries),
                          containers.begin() + static_cast<std::ptrdiff_t>(t.entries_after),
                          cache.containers.begin() + static_cast<std::ptrdiff_t>(entries));
    if (!standing) break;
    body.adopt_peers(
        std::span(cache.peers).subspan(t.peers_before, t.peers_after - t.peers_before));
    entries = t.entries_after;
    out.table.push_back(TableSegment{std::move(t), {}, true});
  }
  // Entries a batch at a time, in stretches of about kStretchBytes.
  constexpr std::size_t kBatch = 256;
  while (entries < containers.size()) {
    TableSegment part;
    part.stretch.entries_before = entries;
    part.stretch.peers_before = body.peers().size();
    while (entries < containers.size() && part.raw.size() < kStretchBytes) {
      const std::size_t to = std::min(containers.size(), entries + kBatch);
      part.raw += body.table(entries, to);
      entries = to;
    }
    part.stretch.entries_after = entries;
    part.stretch.peers_after = body.peers().size();
    out.table.push_back(std::move(part));
  }
}

}  // namespace

WrittenSnapshot DocState::write_frozen(const FrozenSnapshot& frozen, SnapshotCache& cache) const {
  // About this many bytes of body per hold of the lock.
  constexpr std::size_t kStep = std::size_t{64} << 10;
  WrittenSnapshot out;
  BodyBuilder body(frozen.changes.size(), [this](std::uint32_t i) { return id_of(containers[i]); });
  const std::size_t n = frozen.changes.size();
  std::size_t next = 0;  // the next kept stretch to try
  Matched matched;
  LogPosition pos;
  PackedOps::Cursor cursor;
  std::optional<SnapshotSegment> run;
  auto close = [&] {
    if (!run) return;
    run->raw = body.take_log();
    run->stretch.end = pos;
    run->stretch.cursor = cursor;
    run->stretch.peers_after = body.peers().size();
    run->stretch.containers_after = body.containers().size();
    out.segments.push_back(std::move(*run));
    run.reset();
  };
  auto extend = [&](bool stable, const FrozenChange& f) {
    if (run && run->stable != stable) close();
    if (!run) {
      run.emplace();
      run->stable = stable;
      run->stretch.start = pos;
      run->stretch.peers_before = body.peers().size();
      run->stretch.containers_before = body.containers().size();
    }
    LogStretch& s = run->stretch;
    if (s.start.change + s.changes.size() <= pos.change) s.changes.emplace_back(f.peer, f.index);
  };
  auto step_past_end = [&] {
    if (pos.item > 0 && pos.item == frozen.changes[pos.change].ops() + 1) pos = {pos.change + 1, 0};
  };
  for (;;) {
    std::lock_guard lock(mutex);
    std::size_t budget = kStep;
    while (pos.change < n && budget > 0) {
      if (next < cache.stretches.size()) {
        LogStretch& s = cache.stretches[next];
        if (s.start == pos && stands(s, frozen, body, cache, matched)) {
          close();
          body.adopt(std::span(cache.peers).subspan(s.peers_before, s.peers_after - s.peers_before),
                     std::span(cache.containers)
                         .subspan(s.containers_before, s.containers_after - s.containers_before));
          matched = Matched{s.peers_after, s.containers_after};
          pos = s.end;
          if (pos.item > 0) cursor = s.cursor;
          budget -= std::min(budget, s.piece.bytes.size());
          SnapshotSegment reused;
          reused.stretch = std::move(s);
          reused.reused = reused.stable = true;
          out.segments.push_back(std::move(reused));
          ++next;
          step_past_end();
          continue;
        }
        if (s.start <= pos) next = cache.stretches.size();  // nothing after it stands either
      }
      const FrozenChange& f = frozen.changes[pos.change];
      const LoggedChange& c = log.find(f.peer)->second[f.index];
      const std::size_t before = body.written();
      if (pos.item == 0) {
        extend(f.sealed, f);
        body.change(c, f.ops());
        cursor = c.begin();
      } else {
        const std::size_t op = pos.item - 1;
        extend(f.sealed || op < f.packed, f);
        body.op(op < f.packed ? c.packed.read(peer_table, log_texts, cursor) : *f.last);
      }
      ++pos.item;
      step_past_end();
      const std::size_t written = body.written();
      budget -= std::min(budget, written - before);
      if (run && run->stable && written >= kStretchBytes) close();
    }
    if (pos.change == n) {
      close();
      out.log_peers = body.peers().size();
      write_table(body, cache, out);
      out.lead = body.lead();
      out.count = body.change_count();
      out.peers = body.peers();
      out.containers = body.containers();
      return out;
    }
  }
}

std::optional<std::string> seal_snapshot(const BlobBody& frame, WrittenSnapshot& written,
                                         SnapshotCache& next) {
  // The body's parts in order: bytes written now, which are deflated with their neighbours, or
  // a piece of its own (kept from before, or written now and kept for the next export).
  struct Part {
    const std::string* raw = nullptr;  // written now
    DeflatedPiece* piece = nullptr;    // a piece of its own
    bool reused = false;
  };
  std::vector<Part> parts;
  std::size_t inflated = 0;
  auto add = [&](std::string& raw, DeflatedPiece& piece, bool reused, bool keep) {
    parts.push_back(Part{reused ? nullptr : &raw, reused || keep ? &piece : nullptr, reused});
    inflated += reused ? piece.raw_len : raw.size();
  };
  DeflatedPiece unused;
  add(written.lead, unused, false, false);
  // A table stretch written now is kept when full: the short one at the end is where new
  // containers land.
  for (TableSegment& t : written.table)
    add(t.raw, t.stretch.piece, t.reused, !t.reused && t.raw.size() >= kStretchBytes);
  add(written.count, unused, false, false);
  // A log stretch written now is kept when it is full or the log goes on with kept bytes after
  // it; the short stable tail of the log is where new changes and ops land.
  auto& segments = written.segments;
  std::vector<bool> keep(segments.size(), false);
  bool stable_after = false;
  for (std::size_t i = segments.size(); i-- > 0;) {
    SnapshotSegment& s = segments[i];
    keep[i] = !s.reused && s.stable && (stable_after || s.raw.size() >= kStretchBytes);
    stable_after = stable_after || s.stable;
  }
  for (std::size_t i = 0; i < segments.size(); ++i)
    add(segments[i].raw, segments[i].stretch.piece, segments[i].reused, keep[i]);
  if (inflated <= kCompressAbove) return std::nullopt;

  // The bytes written now and kept nowhere (the lead, the count, the short tails of the table
  // and the log) are written again by the next export. Where they would add at most a quarter
  // to the pieces taken from the last export, they go stored rather than deflated at every
  // save: in a long body, the few kilobytes more cost the store less than the deflate.
  // Elsewhere (a short body, or one that deflates very well) they are deflated.
  PieceDeflater deflater;
  std::size_t tail_bytes = 0, reused_bytes = 0;
  for (const Part& p : parts) {
    if (!p.piece) tail_bytes += p.raw->size();
    if (p.reused) reused_bytes += p.piece->bytes.size();
  }
  const bool store_tail = tail_bytes * 4 <= reused_bytes;
  PieceDeflater tail(store_tail ? PieceDeflater::Level::stored : PieceDeflater::Level::packed);
  std::vector<DeflatedPiece> fresh;
  fresh.reserve(parts.size() + 1);
  std::vector<const DeflatedPiece*> pieces;
  std::string pending;
  auto flush = [&](PieceDeflater::End end) {
    if (pending.empty() && end == PieceDeflater::End::flush) return true;
    auto piece = tail.deflate(pending, end);
    if (!piece) return false;
    fresh.push_back(std::move(*piece));
    pieces.push_back(&fresh.back());
    pending.clear();
    return true;
  };
  for (Part& p : parts) {
    if (!p.piece) {
      pending += *p.raw;
      continue;
    }
    if (!flush(PieceDeflater::End::flush)) return std::nullopt;
    if (!p.reused) {
      auto piece = deflater.deflate(*p.raw, PieceDeflater::End::flush);
      if (!piece) return std::nullopt;
      *p.piece = std::move(*piece);
    }
    pieces.push_back(p.piece);
  }
  if (!flush(PieceDeflater::End::last)) return std::nullopt;
  auto blob = seal_pieces(frame, pieces);
  if (!blob) return std::nullopt;
  reused_count += static_cast<std::size_t>(std::ranges::count_if(parts, &Part::reused));
  next = SnapshotCache{};
  for (TableSegment& t : written.table)
    if (t.reused || t.raw.size() >= kStretchBytes) next.table.push_back(std::move(t.stretch));
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (segments[i].reused || keep[i]) next.stretches.push_back(std::move(segments[i].stretch));
  next.peers = std::move(written.peers);
  next.containers = std::move(written.containers);
  next.log_peers = written.log_peers;
  return blob;
}

std::size_t stretches_reused() {
  return reused_count.load();
}

}  // namespace rovedizi::crdt::detail
