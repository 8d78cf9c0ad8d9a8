/*
 * Writes values and payloads as a tag byte followed by content that depends on the tag, and reads
 * them back. write_value, read_value and skip_payload each recurse through lists and maps, so
 * their tag cases must change together. Reading checks each step and passes a failure up as an
 * empty optional; skipping checks nothing and relies on the bytes being the writer's output.
 */
#include "crdt/value_codec.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace rovedizi::crdt::detail {

namespace {

// Caps the memory reserved on the word of a count alone; longer lists and maps still load, growing
// as their items are read.
constexpr std::size_t kMaxReserve = 1024;

}  // namespace

std::size_t bounded_reserve(std::size_t count) {
  return std::min(count, kMaxReserve);
}

// The list [true, 3] becomes 6, 2, 2, 3, 6: list tag, item count, true, integer tag, and 3 in
// zigzag form.
void write_value(codec::Writer& w, const Value& v) {
  struct Visitor {
    codec::Writer& w;
    void operator()(std::monostate) const { w.byte(0); }
    void operator()(bool b) const { w.byte(b ? 2 : 1); }
    void operator()(std::int64_t i) const {
      w.byte(3);
      w.svarint(i);
    }
    void operator()(double d) const {
      w.byte(4);
      w.f64(d);
    }
    void operator()(const std::string& s) const {
      w.byte(5);
      w.string(s);
    }
    void operator()(const ValueList& l) const {
      w.byte(6);
      w.uvarint(l.size());
      for (auto& e : l) write_value(w, e);
    }
    void operator()(const ValueMap& m) const {
      w.byte(7);
      w.uvarint(m.size());
      for (auto& [k, e] : m) {
        w.string(k);
        write_value(w, e);
      }
    }
  };
  std::visit(Visitor{w}, v.data);
}

void write_payload(codec::Writer& w, const Payload& p) {
  if (auto* t = std::get_if<ContainerType>(&p)) {
    w.byte(8);
    w.byte(static_cast<std::uint8_t>(*t));
  } else {
    write_value(w, std::get<Value>(p));
  }
}

// The leading byte is a separate marker, not a value tag: setting true writes 0 then 2, while
// removing the key writes 2 alone. A reader must consume the marker before it calls read_value.
void write_map_entry_value(codec::Writer& w, const std::optional<Payload>& value) {
  if (!value) {
    w.byte(2);
  } else if (auto* type = std::get_if<ContainerType>(&*value)) {
    w.byte(1);
    w.byte(static_cast<std::uint8_t>(*type));
  } else {
    w.byte(0);
    write_value(w, std::get<Value>(*value));
  }
}

std::optional<Value> read_value(codec::Reader& r, std::size_t around) {
  auto tag = r.byte();
  if (!tag) return std::nullopt;
  switch (*tag) {
    case 0:
      return Value();
    case 1:
      return Value(false);
    case 2:
      return Value(true);
    case 3: {
      auto i = r.svarint();
      if (!i) return std::nullopt;
      return Value(*i);
    }
    case 4: {
      auto d = r.f64();
      if (!d) return std::nullopt;
      return Value(*d);
    }
    case 5: {
      auto s = r.string();
      if (!s) return std::nullopt;
      return Value(std::string(*s));
    }
    case 6: {
      // Tested before any item is read, which bounds the recursion. A list with 127 levels around
      // it is the 128th and passes; one with 128 around it is refused, matching nests_within with
      // kMaxValueDepth.
      if (around >= kMaxValueDepth) return std::nullopt;
      auto n = r.count();
      if (!n) return std::nullopt;
      ValueList l;
      l.reserve(bounded_reserve(*n));
      for (std::size_t i = 0; i < *n; ++i) {
        auto v = read_value(r, around + 1);
        if (!v) return std::nullopt;
        l.push_back(std::move(*v));
      }
      return Value(std::move(l));
    }
    case 7: {
      if (around >= kMaxValueDepth) return std::nullopt;
      // An entry takes at least two bytes, one for the key and one for the value's tag.
      auto n = r.count(2);
      if (!n) return std::nullopt;
      ValueMap m;
      m.reserve(bounded_reserve(*n));
      std::unordered_set<std::string_view> keys;  // views into the bytes
      keys.reserve(bounded_reserve(*n));
      for (std::size_t i = 0; i < *n; ++i) {
        auto k = r.string();
        if (!k || !keys.insert(*k).second) return std::nullopt;  // keys are unique
        auto v = read_value(r, around + 1);
        if (!v) return std::nullopt;
        m.emplace_back(std::string(*k), std::move(*v));
      }
      return Value(std::move(m));
    }
    default:
      return std::nullopt;
  }
}

// Peeks because read_value must see the tag itself. read_value has no case for 8, so a child
// container nested in a plain list or map fails as an unknown tag.
std::optional<Payload> read_payload(codec::Reader& r) {
  auto tag = r.peek();
  if (!tag) return std::nullopt;
  if (*tag == 8) {
    r.byte();
    auto t = r.byte();
    if (!t || *t > 3) return std::nullopt;
    return Payload(static_cast<ContainerType>(*t));
  }
  auto v = read_value(r);
  if (!v) return std::nullopt;
  return Payload(std::move(*v));
}

void skip_payload(codec::Reader& r) {
  switch (*r.byte()) {
    case 3:
      r.svarint();
      break;
    case 4:
      r.bytes(8);
      break;
    case 5:
      r.string();
      break;
    case 6:
      for (auto n = *r.uvarint(); n > 0; --n) skip_payload(r);
      break;
    case 7:
      for (auto n = *r.uvarint(); n > 0; --n) {
        r.string();
        skip_payload(r);
      }
      break;
    case 8:
      r.byte();
      break;
    // Tags 0, 1 and 2 have nothing after them.
    default:
      break;
  }
}

}  // namespace rovedizi::crdt::detail
