/*
 * Turns the bytes of a named glTF asset, JSON or binary, into a flat list of world-space triangles
 * with materials, still encoded images and a bounding box. load_model finds the asset and, under
 * the cache's lock, returns the stored model or calls parse. There the order is fixed:
 * check_container splits and checks the input, with_plain_data_uris rewrites what the loader would
 * not take as it stands, tinygltf loads the result from memory, and a walk over the scene's nodes
 * collects the triangles. The first two steps share one Container, so its JSON is parsed once for
 * both.
 */
#include "visual/model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

// The loader from memory only: no file system, no image decoding (images stay encoded).
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_NO_FS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <tiny_gltf.h>
#pragma GCC diagnostic pop

#include "util/base64.h"
#include "visual/script/draws.h"

namespace rovedizi::visual {

namespace {

using Matrix = std::array<double, 16>;  // column-major

// The parent transform of each scene root, so that a root's own matrix is also its world matrix.
constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The product a × b, which applies b first and then a: parse passes the parent's world matrix as a
// and the node's own as b. Row r of column c sits at index c * 4 + r, so a translation is at 12,
// 13 and 14.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = sum;
    }
  return out;
}

// The node's transform relative to its parent. A full matrix of 16 values wins over the separate
// parts. Otherwise a part that does not have its exact number of values counts as left out: no
// translation, no rotation, or a scale of 1.
Matrix local_matrix(const tinygltf::Node& node) {
  if (node.matrix.size() == 16) {
    Matrix m{};
    for (int i = 0; i < 16; ++i) m[i] = node.matrix[i];
    return m;
  }
  const double tx = node.translation.size() == 3 ? node.translation[0] : 0;
  const double ty = node.translation.size() == 3 ? node.translation[1] : 0;
  const double tz = node.translation.size() == 3 ? node.translation[2] : 0;
  // The quaternion is in the order x, y, z, w, and (0, 0, 0, 1) means no rotation. For a quarter
  // turn about z, (0, 0, 0.7071, 0.7071), the first column below comes to (0, 1, 0) times sx, so
  // the x axis turns onto y.
  double x = 0, y = 0, z = 0, w = 1;
  if (node.rotation.size() == 4)
    x = node.rotation[0], y = node.rotation[1], z = node.rotation[2], w = node.rotation[3];
  const double sx = node.scale.size() == 3 ? node.scale[0] : 1;
  const double sy = node.scale.size() == 3 ? node.scale[1] : 1;
  const double sz = node.scale.size() == 3 ? node.scale[2] : 1;
  // translation × rotation × scale
  return Matrix{(1 - 2 * (y * y + z * z)) * sx,
                (2 * (x * y + z * w)) * sx,
                (2 * (x * z - y * w)) * sx,
                0,
                (2 * (x * y - z * w)) * sy,
                (1 - 2 * (x * x + z * z)) * sy,
                (2 * (y * z + x * w)) * sy,
                0,
                (2 * (x * z + y * w)) * sz,
                (2 * (y * z - x * w)) * sz,
                (1 - 2 * (x * x + y * y)) * sz,
                0,
                tx,
                ty,
                tz,
                1};
}

// The extensions whose values the material reader takes.
constexpr std::string_view kKnownExtensions[] = {"KHR_materials_emissive_strength",
                                                 "KHR_materials_ior", "KHR_materials_transmission"};

// The problems of a document, each as " <path>: <reason>;": a reference past the end of its list
// ("Index out of bounds"), a required member left out ("Missing data"), a member outside the
// values the format allows ("Invalid value"), a required extension it cannot read ("Unsupported
// extension"); list by list, each item's members in a fixed order. A reference of the wrong type
// is the loader's to refuse.
class IndexCheck {
 public:
  // Keeps a reference only, so the document must outlive the check.
  explicit IndexCheck(const nlohmann::json& document) : document_(document) {}

  // Goes through the lists in a fixed order, which is also the order of the reasons in the
  // message. It does not stop at the first problem, and an empty result means that none was found.
  // The reasons gather in problems_, so a second call on the same object would list them twice.
  std::string run() {
    required(document_, "", "asset");
    // `at` is the item's path and begins each reason about it: a third accessor without a type
    // gives " accessors[2].type: Missing data;".
    each("accessors", [&](const nlohmann::json& item, const std::string& at) {
      field(item, at, "bufferView", "bufferViews");
      one_of(item, at, "componentType", kComponentTypes, Need::Required);
      at_least(item, at, "count", 1, Need::Required);
      one_of(item, at, "type", kAccessorTypes, Need::Required);
    });
    each("bufferViews", [&](const nlohmann::json& item, const std::string& at) {
      field(item, at, "buffer", "buffers");
      required(item, at, "buffer");
      at_least(item, at, "byteLength", 1, Need::Required);
      // The stride may be left out, but when given it must be a multiple of 4 from 4 to 252: 12
      // passes, while 0, 10 and 256 are invalid. The kind of the value is tested first, because
      // get would throw on a text.
      if (auto stride = item.find("byteStride"); stride != item.end()) {
        if (!stride->is_number_unsigned() || stride->get<std::uint64_t>() < 4 ||
            stride->get<std::uint64_t>() > 252 || stride->get<std::uint64_t>() % 4 != 0)
          invalid(join(at, "byteStride"));
      }
      one_of(item, at, "target", kBufferTargets, Need::Optional);
    });
    each("buffers", [&](const nlohmann::json& item, const std::string& at) {
      at_least(item, at, "byteLength", 1, Need::Required);
    });
    each("samplers", [&](const nlohmann::json& item, const std::string& at) {
      one_of(item, at, "magFilter", kMagFilters, Need::Optional);
      one_of(item, at, "minFilter", kMinFilters, Need::Optional);
      one_of(item, at, "wrapS", kWraps, Need::Optional);
      one_of(item, at, "wrapT", kWraps, Need::Optional);
    });
    required_extensions();
    field(document_, "", "scene", "scenes");
    each("images", [&](const nlohmann::json& item, const std::string& at) {
      field(item, at, "bufferView", "bufferViews");
    });
    each("materials", [&](const nlohmann::json& item, const std::string& at) {
      if (auto pbr = item.find("pbrMetallicRoughness"); pbr != item.end() && pbr->is_object()) {
        for (const char* name : {"baseColorTexture", "metallicRoughnessTexture"})
          texture(*pbr, at + ".pbrMetallicRoughness", name);
      }
      for (const char* name : {"normalTexture", "occlusionTexture", "emissiveTexture"})
        texture(item, at, name);
      one_of(item, at, "alphaMode", kAlphaModes, Need::Optional);
    });
    each("meshes", [&](const nlohmann::json& mesh, const std::string& at) {
      auto primitives = mesh.find("primitives");
      // Either return ends the check of this mesh alone; the next mesh is still visited.
      if (primitives == mesh.end()) return missing(join(at, "primitives"));
      if (!primitives->is_array() || primitives->empty()) return invalid(join(at, "primitives"));
      for (std::size_t j = 0; j < primitives->size(); ++j) {
        const auto& primitive = (*primitives)[j];
        if (!primitive.is_object()) continue;
        const std::string here = at + ".primitives[" + std::to_string(j) + "]";
        if (auto attributes = primitive.find("attributes"); attributes == primitive.end()) {
          missing(here + ".attributes");
        } else if (attributes->is_object()) {
          // Attribute names are not checked, only the accessor numbers they hold. The name goes
          // into the path in quotes, as in meshes[0].primitives[1].attributes["NORMAL"].
          for (auto it = attributes->begin(); it != attributes->end(); ++it)
            reference(*it, here + ".attributes[\"" + it.key() + "\"]", "accessors");
        }
        field(primitive, here, "indices", "accessors");
        field(primitive, here, "material", "materials");
        one_of(primitive, here, "mode", kModes, Need::Optional);
      }
    });
    each("nodes", [&](const nlohmann::json& node, const std::string& at) {
      list(node, at, "children", "nodes");
      field(node, at, "mesh", "meshes");
    });
    each("scenes", [&](const nlohmann::json& scene, const std::string& at) {
      list(scene, at, "nodes", "nodes");
    });
    each("textures", [&](const nlohmann::json& item, const std::string& at) {
      field(item, at, "sampler", "samplers");
      field(item, at, "source", "images");
    });
    return problems_;
  }

 private:
  // Whether leaving a member out is itself a problem. A value that is present is checked either
  // way.
  enum class Need { Required, Optional };
  static constexpr std::int64_t kComponentTypes[] = {5120, 5121, 5122, 5123, 5125, 5126};
  static constexpr std::string_view kAccessorTypes[] = {"SCALAR", "VEC2", "VEC3", "VEC4",
                                                        "MAT2",   "MAT3", "MAT4"};
  static constexpr std::int64_t kBufferTargets[] = {34962, 34963};
  static constexpr std::int64_t kMagFilters[] = {9728, 9729};
  static constexpr std::int64_t kMinFilters[] = {9728, 9729, 9984, 9985, 9986, 9987};
  static constexpr std::int64_t kWraps[] = {33071, 33648, 10497};
  static constexpr std::int64_t kModes[] = {0, 1, 2, 3, 4, 5, 6};
  static constexpr std::string_view kAlphaModes[] = {"OPAQUE", "MASK", "BLEND"};

  void missing(const std::string& path) { problems_ += " " + path + ": Missing data;"; }
  void invalid(const std::string& path) { problems_ += " " + path + ": Invalid value;"; }
  void required(const nlohmann::json& holder, const std::string& at, const char* name) {
    if (!holder.contains(name)) missing(join(at, name));
  }
  // A member whose value must be one of `allowed`: numbers compared as integers, texts exactly.
  template <class Allowed, std::size_t N>
  void one_of(const nlohmann::json& holder, const std::string& at, const char* name,
              const Allowed (&allowed)[N], Need need) {
    auto it = holder.find(name);
    if (it == holder.end()) {
      if (need == Need::Required) missing(join(at, name));
      return;
    }
    bool found = false;
    // The kind of list picks the branch at compile time. The test for a whole number has to come
    // before get, which would cut 5126.5 down to 5126 and let it pass.
    if constexpr (std::is_same_v<Allowed, std::int64_t>) {
      found = it->is_number_integer() &&
              std::ranges::find(allowed, it->get<std::int64_t>()) != std::end(allowed);
    } else {
      found = it->is_string() &&
              std::ranges::find(allowed, it->get<std::string>()) != std::end(allowed);
    }
    if (!found) invalid(join(at, name));
  }
  void at_least(const nlohmann::json& holder, const std::string& at, const char* name,
                std::uint64_t least, Need need) {
    auto it = holder.find(name);
    if (it == holder.end()) {
      if (need == Need::Required) missing(join(at, name));
      return;
    }
    // The JSON reader marks a number as unsigned when it is whole and has no minus sign, so -1 and
    // 1.5 are invalid here, and so is 1 written as 1.0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < least) invalid(join(at, name));
  }

  template <class Visit>
  void each(const char* name, Visit visit) {
    // A list that is absent or not an array gives no visits. An item that is not an object is
    // passed over but still counted, so the number in a path is the item's true position in the
    // document.
    auto items = document_.find(name);
    if (items == document_.end() || !items->is_array()) return;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if ((*items)[i].is_object())
        visit((*items)[i], std::string(name) + "[" + std::to_string(i) + "]");
    }
  }
  // Members of the document itself have an empty `at`, and their path is the bare name, "scene"
  // rather than ".scene".
  static std::string join(const std::string& at, const char* name) {
    return at.empty() ? std::string(name) : at + "." + name;
  }
  void reference(const nlohmann::json& value, const std::string& path, const char* target) {
    // Values of another kind are left alone here. For the rest, a list of 3 accepts 0 to 2, and a
    // target list that is absent or not an array has size 0, so that each index into it is out of
    // bounds.
    if (!value.is_number_unsigned()) return;
    auto list = document_.find(target);
    const std::size_t size = list != document_.end() && list->is_array() ? list->size() : 0;
    if (value.get<std::uint64_t>() >= size) problems_ += " " + path + ": Index out of bounds;";
  }
  void field(const nlohmann::json& holder, const std::string& at, const char* name,
             const char* target) {
    if (auto it = holder.find(name); it != holder.end()) reference(*it, join(at, name), target);
  }
  void list(const nlohmann::json& holder, const std::string& at, const char* name,
            const char* target) {
    auto it = holder.find(name);
    if (it == holder.end() || !it->is_array()) return;
    for (std::size_t k = 0; k < it->size(); ++k)
      reference((*it)[k], join(at, name) + "[" + std::to_string(k) + "]", target);
  }
  // A document that needs an extension this reader does not know cannot be drawn as meant.
  void required_extensions() {
    auto it = document_.find("extensionsRequired");
    if (it == document_.end() || !it->is_array()) return;
    for (std::size_t k = 0; k < it->size(); ++k) {
      // An entry that is not a text cannot match a known name, so it is reported as unsupported
      // too.
      const auto& name = (*it)[k];
      if (name.is_string() && std::ranges::find(kKnownExtensions, name.get<std::string>()) !=
                                  std::end(kKnownExtensions))
        continue;
      problems_ += " extensionsRequired[" + std::to_string(k) + "]: Unsupported extension;";
    }
  }
  void texture(const nlohmann::json& holder, const std::string& at, const char* name) {
    auto it = holder.find(name);
    // The member is an object that holds the texture's number as `index`, so the path of a reason
    // ends in, for example, "normalTexture.index".
    if (it != holder.end() && it->is_object()) field(*it, join(at, name), "index", "textures");
  }

  const nlohmann::json& document_;
  std::string problems_;
};

// A document split from its container: its JSON as read (discarded when the text is not
// JSON) and, for a binary container, its BIN chunk.
struct Container {
  // Set from the "glTF" mark at the start of the input. The rewrite goes by it when it chooses
  // between writing chunks and writing bare JSON.
  bool binary = false;
  nlohmann::json document;
  // No value means that there was no BIN chunk, which is not the same as a chunk of zero bytes.
  std::optional<std::string> bin;
};

// The member `name` of an object when it is an unsigned whole number.
std::optional<std::size_t> unsigned_member(const nlohmann::json& holder, const char* name) {
  if (!holder.is_object()) return std::nullopt;
  auto it = holder.find(name);
  if (it == holder.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::size_t>();
}

// The bytes of a buffer's "data:" URI: its Base64 text after ";base64,", or after "data:"
// without it.
std::optional<std::string> buffer_uri_bytes(const std::string& text) {
  // Both callers have made sure that the text starts with "data:", which substr(5) relies on; 8 is
  // the length of ";base64,". The check and the rewrite both read buffers through this function,
  // so they agree on how many bytes a URI holds.
  const auto marker = text.find(";base64,");
  return util::base64_decode(marker == std::string::npos ? text.substr(5)
                                                         : text.substr(marker + 8));
}

// Our own container and buffer checks, in front of the loader: the loader would otherwise
// read relative and "file:" buffer URIs from disk. `split` receives the container's parts,
// its JSON read once for the checks here and the rewrite below.
std::optional<std::string> check_container(const std::string& bytes, Container& split) {
  // Copies four bytes in the machine's own order, which fits the format's little-endian fields on
  // a little-endian machine. memcpy is used because `at` need not be aligned. There is no range
  // check: the caller must know that at + 4 lies within the input.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // Without the "glTF" mark the whole input is taken as JSON text; with it, the JSON chunk
  // replaces this value.
  std::string json_text = bytes;
  std::optional<std::string> bin;
  if (bytes.size() >= 4 && bytes.starts_with("glTF")) {
    if (bytes.size() < 12) return "could not completely read the object";
    if (u32(4) != 2) return "unsupported version";
    // The length from the header is cut to the bytes that arrived. If it says 500 and there are
    // 300, the walk ends at 300, and a chunk reaching past that is refused. Bytes after the
    // declared length are not looked at.
    const std::size_t total = std::min<std::size_t>(u32(8), bytes.size());
    std::size_t at = 12;
    bool have_json = false;
    while (at < total) {
      // A chunk starts with 8 bytes, its length and its type, and both must be there before u32
      // reads them.
      if (at + 8 > total) return "could not completely read the object";
      const std::uint32_t length = u32(at), type = u32(at + 4);
      // The type is four letters read as one little-endian number: "JSON" is the bytes 4A 53 4F
      // 4E, hence 0x4E4F534A.
      const bool is_json = type == 0x4E4F534A, is_bin = type == 0x004E4942;
      if (!is_json && !is_bin) return "unknown chunk type";
      if (is_json && have_json) return "was not expecting JSON chunk";
      // The JSON chunk has to come first, and one BIN chunk at most may follow it.
      if (is_bin && (!have_json || bin)) return "was not expecting BIN\\0 chunk";
      if (at + 8 + length > total)
        return is_json ? "JSON chunk length exceeds that of slice"
                       : "BIN\\0 chunk length exceeds that of slice";
      if (is_json) {
        json_text = bytes.substr(at + 8, length);
        have_json = true;
      } else {
        bin = bytes.substr(at + 8, length);
      }
      // Even an empty chunk moves the position on by its 8 header bytes, so the loop ends.
      at += 8 + length;
    }
    if (!have_json) return "could not completely read the object";
  }
  // The reader here keeps no stack of its own per level, but writing the document back and the
  // loader's own reading do: a document nesting past the bound is refused before either.
  bool too_deep = false;
  // The callback raises a flag and keeps each value, so the text is read to its end and the
  // refusal follows afterwards. The last argument of parse, false, turns exceptions off: a text
  // that is not JSON gives a discarded document instead.
  const nlohmann::json::parser_callback_t depth_check =
      [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // `depth` counts the levels around the value: 0 for the document itself.
        if (depth >= static_cast<int>(kModelJsonDepth)) too_deep = true;
        return true;
      };
  split = Container{bytes.size() >= 4 && bytes.starts_with("glTF"),
                    nlohmann::json::parse(json_text, depth_check, false), bin};
  if (too_deep) return "the JSON nests deeper than " + std::to_string(kModelJsonDepth) + " levels";
  const nlohmann::json& document = split.document;
  if (document.is_discarded() || !document.is_object()) return std::nullopt;  // the loader says why
  // This has to run before the loop over the buffers: once it passes, each buffer object has a
  // byteLength that is a whole number of at least 1, so the size test at the loop's end applies to
  // each of them.
  if (auto problems = IndexCheck(document).run(); !problems.empty())
    return "invalid glTF:" + problems;
  auto buffers = document.find("buffers");
  if (buffers == document.end() || !buffers->is_array()) return std::nullopt;
  bool bin_taken = false;
  for (std::size_t i = 0; i < buffers->size(); ++i) {
    const auto& buffer = (*buffers)[i];
    if (!buffer.is_object()) continue;
    std::size_t received = 0;
    auto uri = buffer.find("uri");
    // A buffer without a URI stands for the BIN chunk, which can be taken once. A second such
    // buffer is refused, and so is the first when there is no BIN chunk, as in a plain JSON file.
    if (uri == buffer.end() || !uri->is_string()) {
      if (!bin || bin_taken) return "missing binary portion of binary glTF";
      bin_taken = true;
      received = bin->size();
    } else {
      const std::string text = uri->get<std::string>();
      if (text.starts_with("data:")) {
        auto decoded = buffer_uri_bytes(text);
        if (!decoded) return "the buffer's data URI is not valid base64";
        received = decoded->size();
      } else {
        std::size_t k = 0;
        while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) ||
                                   text[k] == '+' || text[k] == '-' || text[k] == '.'))
          ++k;
        const bool scheme = k > 0 && k < text.size() && text[k] == ':' &&
                            std::isalpha(static_cast<unsigned char>(text[0]));
        if (scheme && text.substr(0, k) != "file") return "unsupported URI scheme";
        return "external reference in slice only import";
      }
    }
    // Up to three missing bytes are forgiven, by rounding the received size up to a multiple of 4.
    // With 10 bytes received, padded is 12, so a declared length of 12 passes and 13 is refused.
    const std::size_t padded = (received + 3) / 4 * 4;
    if (auto declared = unsigned_member(buffer, "byteLength"); declared && padded < *declared)
      return "buffer " + std::to_string(i) + ": expected " + std::to_string(*declared) +
             " bytes but received " + std::to_string(padded) + " bytes";
  }
  return std::nullopt;
}

// The low 32 bits as four bytes, lowest first, whatever the machine's own order: 300 is 0x12C and
// gives 2C 01 00 00. Higher bits are dropped.
std::string le32(std::size_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return out;
}

// The loader decodes a data URI itself only for a few media types. Every "data:" URI of a
// buffer or an image is therefore written in the one form it always decodes,
// "data:application/octet-stream;base64,": a buffer's bytes (the text after ";base64,", or
// after "data:" without it) cut or padded with zeros to its byteLength; an image's bytes (only
// with ";base64,"), or, when they do not decode, a URI that names no data, so the image is kept
// without bytes; so is an image whose buffer view lies outside its buffer. A document that needs
// none of this comes back as it was given.
std::string with_plain_data_uris(const std::string& bytes, Container& split) {
  constexpr std::string_view kPlain = "data:application/octet-stream;base64,";
  // A URI the loader reads as an outside file, which it never opens: an image without bytes.
  constexpr std::string_view kNoImageData = "no-image-data";
  nlohmann::json& document = split.document;
  // There is nothing to rewrite in a text that is not a JSON object; it goes on unchanged, so that
  // the loader gives the reason.
  if (document.is_discarded() || !document.is_object()) return bytes;
  bool changed = false;
  // Writes back the "data:" URI of each object of the list `name` as `rewrite` gives it.
  const auto each_data_uri = [&](const char* name, auto rewrite) {
    auto list = document.find(name);
    if (list == document.end() || !list->is_array()) return;
    for (auto& item : *list) {
      auto uri = item.is_object() ? item.find("uri") : item.end();
      if (uri == item.end() || !uri->is_string()) continue;
      const std::string text = uri->get<std::string>();
      if (!text.starts_with("data:")) continue;
      // No value from `rewrite` leaves the URI as it was. A written one also sets `changed`, which
      // later decides whether the document has to be written out again.
      if (auto written = rewrite(item, text)) {
        *uri = std::move(*written);
        changed = true;
      }
    }
  };
  each_data_uri(
      "buffers",
      [&](const nlohmann::json& buffer, const std::string& text) -> std::optional<std::string> {
        auto decoded = buffer_uri_bytes(text);
        if (!decoded) return std::nullopt;  // refused by the container check already
        // With a byteLength of 10, 12 decoded bytes lose the last two; with a byteLength of 12, 10
        // bytes gain two zeros. The container check has let at most three bytes be missing, so a
        // huge byteLength cannot ask for a huge string here.
        if (auto length = unsigned_member(buffer, "byteLength")) decoded->resize(*length, '\0');
        return std::string(kPlain) + util::base64_encode(*decoded);
      });
  each_data_uri("images",
                [&](const nlohmann::json&, const std::string& text) -> std::optional<std::string> {
                  const auto marker = text.find(";base64,");
                  std::optional<std::string> decoded;
                  if (text.size() > 4 && marker != std::string::npos)
                    decoded = util::base64_decode(text.substr(marker + 8));
                  // An image that decodes to zero bytes is treated like one that does not decode.
                  if (!decoded || decoded->empty()) return std::string(kNoImageData);
                  return std::string(kPlain) + util::base64_encode(*decoded);
                });
  // What each buffer holds once loaded: a data URI's bytes cut or padded to its byteLength, the
  // binary chunk as far as its byteLength (other buffers were refused by the container check).
  std::vector<std::size_t> loaded;
  // Follows the same rule as the container check: the first buffer without a URI takes the BIN
  // chunk. One size is pushed for each item, even one that is not an object, so that loaded[i]
  // remains the size of buffer i.
  bool bin_taken = false;
  if (auto buffers = document.find("buffers"); buffers != document.end() && buffers->is_array()) {
    for (const auto& buffer : *buffers) {
      const std::size_t declared = unsigned_member(buffer, "byteLength").value_or(0);
      const auto uri = buffer.is_object() ? buffer.find("uri") : buffer.end();
      if (uri != buffer.end() && uri->is_string()) {
        loaded.push_back(declared);
      } else if (!bin_taken && split.bin) {
        bin_taken = true;
        // A chunk of 12 bytes for a byteLength of 10 counts as 10, and a chunk of 10 for a
        // byteLength of 12 also counts as 10.
        loaded.push_back(std::min(declared, split.bin->size()));
      } else {
        loaded.push_back(0);
      }
    }
  }
  // An image in a buffer view that lies outside its buffer's bytes is kept without bytes: the
  // loader would copy them from past the buffer's end.
  const auto views = document.find("bufferViews");
  if (auto images = document.find("images"); images != document.end() && images->is_array()) {
    for (auto& image : *images) {
      const auto view = unsigned_member(image, "bufferView");
      if (!view) continue;
      bool inside = false;
      if (views != document.end() && views->is_array() && *view < views->size()) {
        const auto& at = (*views)[*view];
        const auto buffer = unsigned_member(at, "buffer");
        const std::size_t offset = unsigned_member(at, "byteOffset").value_or(0);
        const std::size_t length = unsigned_member(at, "byteLength").value_or(0);
        // The offset is compared first, so that the subtraction cannot wrap below zero. With 100
        // bytes loaded and an offset of 90, a length of 10 lies inside and 11 does not.
        inside = buffer && *buffer < loaded.size() && offset <= loaded[*buffer] &&
                 length <= loaded[*buffer] - offset;
      }
      if (inside) continue;
      // The view has to go as well, since the loader would otherwise still follow it. The image
      // itself stays in the list, because textures refer to images by position.
      image.erase("bufferView");
      image.erase("mimeType");
      image["uri"] = kNoImageData;
      changed = true;
    }
  }
  // Returning the input here saves writing the document out and leaves an untouched file byte for
  // byte as it was.
  if (!changed) return bytes;
  std::string json = document.dump();
  if (!split.binary) return json;
  while (json.size() % 4 != 0) json += ' ';
  // Chunk contents are filled up to a multiple of 4, with spaces after JSON, which a JSON reader
  // skips, and zeros after BIN. The length is taken after the filling: 10 bytes of JSON become 12,
  // with the chunk's own header 20.
  std::string chunks = le32(json.size()) + "JSON" + json;
  if (split.bin) {
    std::string bin = *split.bin;
    while (bin.size() % 4 != 0) bin += '\0';
    chunks += le32(bin.size()) + std::string("BIN\0", 4) + bin;
  }
  // The total counts the file header too: 12 bytes for the mark, the version and this length. With
  // one chunk of 20 bytes it is 32.
  return "glTF" + le32(2) + le32(12 + chunks.size()) + chunks;
}

// Together with the next three functions, this is the loader's whole access to files in parse: no
// file exists, a path comes back as given, and reading and writing fail with a reason.
bool refuse_exists(const std::string&, void*) {
  return false;
}
std::string keep_path(const std::string& path, void*) {
  return path;
}
bool refuse_read(std::vector<unsigned char>*, std::string* err, const std::string&, void*) {
  if (err) *err = "external reference in slice only import";
  return false;
}
bool refuse_write(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err = "models are read only";
  return false;
}

// Keeps an image's encoded bytes; nothing is decoded.
bool keep_image(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                const unsigned char* bytes, int size, void*) {
  // The encoded bytes take the place that pixels would have, and parse copies them from there into
  // the model. Nothing looks at what they hold, so a model can load with an image that later turns
  // out to be unreadable.
  image->image.assign(bytes, bytes + size);
  return true;
}

// The bytes of `count` elements of `element` bytes in the buffer view `view_index`, from
// `offset` into the view: the first element's address and the stride. Nothing when the view or
// its buffer does not exist or the elements do not lie inside both (checked without arithmetic
// that can wrap, so a count near the integer range is refused, not taken round).
std::optional<std::pair<const unsigned char*, std::size_t>> view_elements(
    const tinygltf::Model& model, int view_index, std::size_t offset, std::size_t count,
    std::size_t element) {
  // tinygltf marks an absent index with -1, so the sign is tested before the cast, which would
  // turn it into a huge number.
  if (view_index < 0 || static_cast<std::size_t>(view_index) >= model.bufferViews.size())
    return std::nullopt;
  const auto& view = model.bufferViews[static_cast<std::size_t>(view_index)];
  if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model.buffers.size())
    return std::nullopt;
  const auto& data = model.buffers[static_cast<std::size_t>(view.buffer)].data;
  // A byteStride of 0 means tightly packed elements, so the step is the element's own size, 12
  // bytes for three floats.
  const std::size_t stride = view.byteStride ? view.byteStride : element;
  if (element == 0 || stride == 0) return std::nullopt;
  // Must come before the subtraction below, which would wrap if the view started past the buffer's
  // end.
  if (view.byteOffset > data.size()) return std::nullopt;
  // The bytes of the view that its buffer holds.
  const std::size_t room = std::min(view.byteLength, data.size() - view.byteOffset);
  // With no elements there is nothing to read at this address; the pair only says that the view
  // and its buffer exist.
  if (count == 0) return std::pair{data.data(), stride};
  if (offset > room || element > room - offset) return std::nullopt;
  // The first element fits by now, and the division tells how many more do. With room for 100
  // bytes, offset 0 and element and stride of 12, (100 - 12) / 12 is 7, so a count of 8 passes and
  // 9 is refused. The last element needs only its own bytes, not a full stride.
  if (count - 1 > (room - offset - element) / stride) return std::nullopt;
  return std::pair{data.data() + view.byteOffset + offset, stride};
}

// The most elements an accessor without a buffer view (its values all sparse or zero) is read
// with: a model never uses more positions than its triangles' corners.
constexpr std::size_t kUnbackedElements = kModelTriangles * 3;

// The accessor's elements as floats (`components` each), sparse values applied; nothing when
// it cannot be read.
std::optional<std::vector<float>> read_floats(const tinygltf::Model& model, int index,
                                              int components) {
  if (index < 0 || static_cast<std::size_t>(index) >= model.accessors.size()) return std::nullopt;
  const auto& accessor = model.accessors[static_cast<std::size_t>(index)];
  const int size =
      tinygltf::GetComponentSizeInBytes(static_cast<std::uint32_t>(accessor.componentType));
  if (size <= 0 || components <= 0) return std::nullopt;
  // Turns one stored component into a float. parse asks for two components only for texture
  // coordinates, and whole numbers are then scaled to 0..1 even without the normalized flag: the
  // byte 255 becomes 1.0. Other component types read as 0, so parse tests the type before it
  // calls.
  auto component = [&](const unsigned char* p) -> float {
    switch (accessor.componentType) {
      case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
      }
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        return static_cast<float>(*p) / (accessor.normalized || components == 2 ? 255.0f : 1.0f);
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<float>(v) / (accessor.normalized || components == 2 ? 65535.0f : 1.0f);
      }
      default:
        return 0;
    }
  };
  const auto width = static_cast<std::size_t>(components);
  const std::size_t element = static_cast<std::size_t>(size) * width;
  std::optional<std::pair<const unsigned char*, std::size_t>> backed;
  // With a buffer view, the count cannot exceed the bytes the view really has. Without one nothing
  // backs the count, so the fixed limit keeps a small document from asking for a huge vector
  // below.
  if (accessor.bufferView >= 0) {
    backed =
        view_elements(model, accessor.bufferView, accessor.byteOffset, accessor.count, element);
    if (!backed) return std::nullopt;
  } else if (accessor.count > kUnbackedElements) {
    return std::nullopt;
  }
  // The zeros are the values of an accessor without a buffer view; sparse values then replace some
  // of them.
  std::vector<float> out(accessor.count * width, 0.0f);
  if (backed) {
    for (std::size_t k = 0; k < accessor.count; ++k) {
      const unsigned char* p = backed->first + k * backed->second;
      for (std::size_t c = 0; c < width; ++c) out[k * width + c] = component(p + c * size);
    }
  }
  // Sparse data is two parallel lists, positions and values. Each value replaces the whole element
  // at its position, so it must run after the base values are in place.
  if (accessor.sparse.isSparse) {
    const auto& sparse = accessor.sparse;
    const int index_size =
        tinygltf::GetComponentSizeInBytes(static_cast<std::uint32_t>(sparse.indices.componentType));
    if (index_size <= 0 || index_size > 4 || sparse.count < 0) return std::nullopt;
    const auto count = static_cast<std::size_t>(sparse.count);
    auto indices = view_elements(model, sparse.indices.bufferView,
                                 static_cast<std::size_t>(sparse.indices.byteOffset), count,
                                 static_cast<std::size_t>(index_size));
    auto values = view_elements(model, sparse.values.bufferView,
                                static_cast<std::size_t>(sparse.values.byteOffset), count, element);
    if (!indices || !values) return std::nullopt;
    for (std::size_t k = 0; k < count; ++k) {
      // Cleared for each entry because the copy fills only index_size bytes. On a little-endian
      // machine those are the low ones, so the rest must be zero.
      std::uint32_t where = 0;
      std::memcpy(&where, indices->first + k * indices->second,
                  static_cast<std::size_t>(index_size));
      // A position past the last element is skipped, as writing it would go beyond the vector.
      if (where >= accessor.count) continue;
      const unsigned char* p = values->first + k * values->second;
      for (std::size_t c = 0; c < width; ++c) out[where * width + c] = component(p + c * size);
    }
  }
  return out;
}

// The accessor's indices, widened to 32 bits. `index` is used without a range check, so the caller
// must have made sure that it names an accessor, as parse does.
std::optional<std::vector<std::uint32_t>> read_indices(const tinygltf::Model& model, int index) {
  const auto& accessor = model.accessors[static_cast<std::size_t>(index)];
  const std::size_t size = static_cast<std::size_t>(
      tinygltf::GetComponentSizeInBytes(static_cast<std::uint32_t>(accessor.componentType)));
  // An unknown component type has a negative size, which the cast turns into a huge number, so the
  // second test refuses it.
  if (size == 0 || size > 4) return std::nullopt;
  auto backed =
      view_elements(model, accessor.bufferView, accessor.byteOffset, accessor.count, size);
  if (!backed) return std::nullopt;
  std::vector<std::uint32_t> out(accessor.count);
  for (std::size_t k = 0; k < accessor.count; ++k) {
    std::uint32_t v = 0;
    std::memcpy(&v, backed->first + k * backed->second, size);
    out[k] = v;
  }
  return out;
}

// Packs a linear colour as 0xRRGGBB in sRGB. Channels are cut to 0..1, and a missing one counts as
// 1. A linear 0.5 encodes to about 0.7354 and rounds to 188, so (1, 0.5, 0) gives 0xFFBC00.
std::uint32_t srgb(const std::vector<double>& color) {
  std::uint32_t out = 0;
  for (int i = 0; i < 3; ++i) {
    double c = i < static_cast<int>(color.size()) ? color[static_cast<std::size_t>(i)] : 1;
    c = c < 0 ? 0 : c > 1 ? 1 : c;
    const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    out = out * 256 + static_cast<std::uint32_t>(std::round(e * 255));
  }
  return out;
}

// The fallback covers an absent extension, an absent field and a value that is not a number. A
// number is returned as it stands, so limits are up to the caller.
double extension_number(const tinygltf::ExtensionMap& extensions, const char* name,
                        const char* field, double fallback) {
  auto it = extensions.find(name);
  if (it == extensions.end() || !it->second.Has(field)) return fallback;
  const auto& value = it->second.Get(field);
  return value.IsNumber() ? value.GetNumberAsDouble() : fallback;
}

ModelMaterial convert(const tinygltf::Model& model, const tinygltf::Material& m) {
  ModelMaterial out;
  const auto& pbr = m.pbrMetallicRoughness;
  if (pbr.baseColorTexture.index >= 0 &&
      static_cast<std::size_t>(pbr.baseColorTexture.index) < model.textures.size()) {
    // A material names a texture, and the texture names an image. out.texture is the image's
    // number, which fits the model's image list because parse keeps the document's order. A source
    // below 0 means no image, and the texture stays unset.
    const int source = model.textures[static_cast<std::size_t>(pbr.baseColorTexture.index)].source;
    if (source >= 0) out.texture = static_cast<std::size_t>(source);
  }
  out.roughness = static_cast<float>(std::clamp(pbr.roughnessFactor, 0.02, 1.0));
  out.metal = static_cast<float>(std::clamp(pbr.metallicFactor, 0.0, 1.0));
  double emissive = 0;
  // Glow is a single number, so the strongest channel stands for the whole colour. A factor of
  // (0.2, 1, 0.5) with a strength of 3 gives 3 and a glow of 6; from a strength of 4 on, the cap
  // of 8 holds.
  for (double c : m.emissiveFactor) emissive = std::max(emissive, c);
  emissive *=
      extension_number(m.extensions, "KHR_materials_emissive_strength", "emissiveStrength", 1);
  out.glow = static_cast<float>(std::min(2 * emissive, 8.0));
  out.glass = static_cast<float>(
      extension_number(m.extensions, "KHR_materials_transmission", "transmissionFactor", 0));
  out.ior = static_cast<float>(extension_number(m.extensions, "KHR_materials_ior", "ior", 1.5));
  out.color = srgb(pbr.baseColorFactor);
  double brightest = 0;
  for (std::size_t i = 0; i < 3 && i < pbr.baseColorFactor.size(); ++i)
    brightest = std::max(brightest, pbr.baseColorFactor[i]);
  // A glowing material whose base colour is nearly black, with each channel under 0.05, would lose
  // the colour of its light, so the emissive colour is used instead. A base of (0, 0, 0) with an
  // emissive factor of (1, 0.5, 0) gives 0xFFBC00.
  if (emissive > 0 && brightest < 0.05) out.color = srgb(m.emissiveFactor);
  // The fourth base colour value counts under "BLEND" alone; with the other modes the surface is
  // opaque whatever it says.
  out.alpha = m.alphaMode == "BLEND" && pbr.baseColorFactor.size() == 4
                  ? static_cast<float>(pbr.baseColorFactor[3])
                  : 1.0f;
  out.double_sided = m.doubleSided;
  return out;
}

// Leaves the model's name empty, because parse does not know it; load_model fills it in.
std::unexpected<ModelError> refused(ModelError::Case which, std::string reason = {}) {
  return std::unexpected(ModelError{which, {}, std::move(reason), {}});
}

// The model, or its refusal without the asset's name.
std::expected<std::shared_ptr<const GltfModel>, ModelError> parse(const std::string& given) {
  Container split;
  if (auto reason = check_container(given, split))
    return refused(ModelError::Case::Unusable, std::move(*reason));
  const std::string bytes = with_plain_data_uris(given, split);
  tinygltf::TinyGLTF loader;
  loader.SetFsCallbacks(
      tinygltf::FsCallbacks{refuse_exists, keep_path, refuse_read, refuse_write, nullptr});
  loader.SetImageLoader(keep_image, nullptr);
  tinygltf::Model document;
  std::string error, warning;
  // The rewrite keeps the container's form, so the mark on the rewritten bytes still tells which
  // of the two loaders fits.
  const bool binary = bytes.size() >= 4 && bytes.starts_with("glTF");
  const bool loaded =
      binary ? loader.LoadBinaryFromMemory(&document, &error, &warning,
                                           reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<unsigned>(bytes.size()), "")
             : loader.LoadASCIIFromString(&document, &error, &warning, bytes.data(),
                                          static_cast<unsigned>(bytes.size()), "");
  if (!loaded) {
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    return refused(ModelError::Case::Unusable, error.empty() ? std::string("invalid glTF") : error);
  }
  auto out = std::make_shared<GltfModel>();
  for (const auto& image : document.images)
    out->images.push_back(
        std::make_shared<const std::string>(image.image.begin(), image.image.end()));
  for (const auto& material : document.materials)
    out->materials.push_back(convert(document, material));
  // One default material goes after the document's own, so that their numbers stay valid. With 3
  // materials in the document it is number 3, and primitives without a usable material point to
  // it.
  out->materials.emplace_back();
  const std::size_t fallback = out->materials.size() - 1;
  if (document.scenes.empty()) return refused(ModelError::Case::NoScene);
  // A default scene that is absent or out of range falls back to the first scene, which exists
  // after the test above.
  const std::size_t scene_index =
      document.defaultScene >= 0 &&
              static_cast<std::size_t>(document.defaultScene) < document.scenes.size()
          ? static_cast<std::size_t>(document.defaultScene)
          : 0;
  constexpr float inf = std::numeric_limits<float>::infinity();
  // The box starts inside out, so that the first corner replaces both ends on each axis.
  out->min = {inf, inf, inf};
  out->max = {-inf, -inf, -inf};
  const auto too_large = refused(ModelError::Case::NodesTooMany);
  // Nodes still to visit, each with its parent's world matrix. Keeping them here rather than
  // recursing means that a deep tree cannot exhaust the call stack. A node reached from two
  // parents is visited twice, once with each matrix.
  std::vector<std::pair<int, Matrix>> stack;
  for (int root : document.scenes[scene_index].nodes) {
    if (stack.size() >= kModelNodeVisits) return too_large;
    stack.emplace_back(root, kIdentity);
  }
  std::size_t visits = 0;
  while (!stack.empty()) {
    // A copy, not a reference, because pop_back destroys the entry.
    auto [index, parent] = stack.back();
    stack.pop_back();
    // This limit is what ends a loop. A node that is its own single child keeps the stack at one
    // entry, so the limit on the stack's size would not stop it.
    if (visits >= kModelNodeVisits) return too_large;
    ++visits;
    if (index < 0 || static_cast<std::size_t>(index) >= document.nodes.size()) continue;
    const auto& node = document.nodes[static_cast<std::size_t>(index)];
    const Matrix world = multiply(parent, local_matrix(node));
    if (node.mesh >= 0 && static_cast<std::size_t>(node.mesh) < document.meshes.size()) {
      for (const auto& primitive :
           document.meshes[static_cast<std::size_t>(node.mesh)].primitives) {
        // A primitive that is not a triangle list, or has no float VEC3 positions, is skipped
        // without an error. The model is refused only when no triangle is left at the end.
        if (primitive.mode != TINYGLTF_MODE_TRIANGLES) continue;
        auto position = primitive.attributes.find("POSITION");
        if (position == primitive.attributes.end() || position->second < 0 ||
            static_cast<std::size_t>(position->second) >= document.accessors.size())
          continue;
        const auto& pa = document.accessors[static_cast<std::size_t>(position->second)];
        if (pa.type != TINYGLTF_TYPE_VEC3 || pa.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT)
          continue;
        if (primitive.indices >= 0) {
          if (static_cast<std::size_t>(primitive.indices) >= document.accessors.size()) continue;
          const auto& ia = document.accessors[static_cast<std::size_t>(primitive.indices)];
          if (ia.type != TINYGLTF_TYPE_SCALAR ||
              (ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
               ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
               ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT))
            continue;
        }
        auto positions = read_floats(document, position->second, 3);
        if (!positions) continue;
        // This count bounds the reads below. Normals and texture coordinates are taken only when
        // they have at least as many elements, and a triangle with a corner at or past it is
        // dropped, so one corner number fits all three vectors.
        const std::size_t count = pa.count;
        std::optional<std::vector<float>> normals, uvs;
        if (auto n = primitive.attributes.find("NORMAL");
            n != primitive.attributes.end() && n->second >= 0 &&
            static_cast<std::size_t>(n->second) < document.accessors.size()) {
          const auto& na = document.accessors[static_cast<std::size_t>(n->second)];
          if (na.type == TINYGLTF_TYPE_VEC3 && na.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT &&
              na.count >= count)
            normals = read_floats(document, n->second, 3);
        }
        if (auto t = primitive.attributes.find("TEXCOORD_0");
            t != primitive.attributes.end() && t->second >= 0 &&
            static_cast<std::size_t>(t->second) < document.accessors.size()) {
          const auto& ta = document.accessors[static_cast<std::size_t>(t->second)];
          if (ta.type == TINYGLTF_TYPE_VEC2 && ta.count >= count &&
              (ta.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT ||
               ta.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
               ta.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT))
            uvs = read_floats(document, t->second, 2);
        }
        std::optional<std::vector<std::uint32_t>> indices;
        if (primitive.indices >= 0) indices = read_indices(document, primitive.indices);
        // Without indices, or when they cannot be read, the corners are taken in the order of the
        // positions: 0, 1, 2 form the first triangle.
        if (!indices) {
          indices.emplace(count);
          for (std::size_t k = 0; k < count; ++k) (*indices)[k] = static_cast<std::uint32_t>(k);
        }
        const std::size_t material =
            primitive.material >= 0 &&
                    static_cast<std::size_t>(primitive.material) < document.materials.size()
                ? static_cast<std::size_t>(primitive.material)
                : fallback;
        // Leftover indices that do not fill a triangle are ignored: 7 indices give two triangles,
        // at k = 0 and k = 3.
        for (std::size_t k = 0; k + 2 < indices->size(); k += 3) {
          const std::uint32_t tri[3] = {(*indices)[k], (*indices)[k + 1], (*indices)[k + 2]};
          if (tri[0] >= count || tri[1] >= count || tri[2] >= count) continue;
          // Tested before the push, so a model with exactly kModelTriangles triangles is accepted
          // and the next one refuses it.
          if (out->triangles.size() >= kModelTriangles)
            return refused(ModelError::Case::TrianglesTooMany);
          ModelTriangle t;
          t.material = material;
          t.has_normals = normals.has_value();
          t.has_uvs = uvs.has_value();
          for (int c = 0; c < 3; ++c) {
            const float* p = positions->data() + tri[c] * 3;
            for (int r = 0; r < 3; ++r) {
              // The matrix is column-major, so row r is at r, 4 + r and 8 + r, and 12 + r adds the
              // translation.
              const double v = world[static_cast<std::size_t>(r)] * p[0] +
                               world[static_cast<std::size_t>(4 + r)] * p[1] +
                               world[static_cast<std::size_t>(8 + r)] * p[2] +
                               world[static_cast<std::size_t>(12 + r)];
              t.positions[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] =
                  static_cast<float>(v);
              const float f = static_cast<float>(v);
              // A coordinate that is not a number stays in the triangle but does not touch the
              // box. The box covers only corners that triangles use, not unused positions.
              if (!std::isnan(f)) {
                out->min[static_cast<std::size_t>(r)] =
                    std::min(out->min[static_cast<std::size_t>(r)], f);
                out->max[static_cast<std::size_t>(r)] =
                    std::max(out->max[static_cast<std::size_t>(r)], f);
              }
            }
            if (normals) {
              const float* n = normals->data() + tri[c] * 3;
              // A normal is a direction, so the translation in world[12 + r] is left out.
              double v[3];
              for (int r = 0; r < 3; ++r)
                v[r] = world[static_cast<std::size_t>(r)] * n[0] +
                       world[static_cast<std::size_t>(4 + r)] * n[1] +
                       world[static_cast<std::size_t>(8 + r)] * n[2];
              // Scaling changes a normal's length, so it is brought back to 1. The lower bound
              // keeps a zero normal from dividing by zero; it stays zero.
              const double len = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-9);
              for (int r = 0; r < 3; ++r)
                t.normals[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] =
                    static_cast<float>(v[r] / len);
            }
            if (uvs) {
              // Two floats for each corner: corner 5 has its pair at 10 and 11.
              t.uvs[static_cast<std::size_t>(c)][0] = (*uvs)[tri[c] * 2];
              t.uvs[static_cast<std::size_t>(c)][1] = (*uvs)[tri[c] * 2 + 1];
            }
          }
          out->triangles.push_back(t);
        }
      }
    }
    // The last entry pushed is the first one popped, so children are visited from last to first,
    // and the triangles are stored in that order.
    for (int child : node.children) {
      if (stack.size() >= kModelNodeVisits) return too_large;
      stack.emplace_back(child, world);
    }
  }
  if (out->triangles.empty()) return refused(ModelError::Case::NoTriangles);
  return std::shared_ptr<const GltfModel>(std::move(out));
}

}  // namespace

// A missing asset is reported in the words of the lookup that failed. The other cases name the
// model, so error.name must be filled in before the call.
std::string to_string(const ModelError& error) {
  const auto named = [&error](std::string_view why) {
    return "model '" + error.name + "': " + std::string(why);
  };
  switch (error.which) {
    case ModelError::Case::Missing:
      return to_string(error.missing);
    case ModelError::Case::Unusable:
      return named("not a usable glTF model: " + error.reason);
    case ModelError::Case::NoScene:
      return named("the model has no scene");
    case ModelError::Case::NodesTooMany:
      return named("the model's node tree is too large (or loops)");
    case ModelError::Case::TrianglesTooMany:
      // The figure is plain text, so it has to follow kModelTriangles when that changes.
      return named("the model has over 400000 triangles");
    case ModelError::Case::NoTriangles:
      return named("the model has no triangle meshes");
  }
  return {};
}

std::expected<std::shared_ptr<const GltfModel>, ModelError> load_model(
    const std::map<std::string, std::string>& assets, ModelCache& cache, const std::string& name) {
  // The lookup comes before the lock and the cache, so a name that is not among the assets is
  // refused even when a model is stored under it.
  auto bytes = script::find_asset(assets, name);
  if (!bytes)
    return std::unexpected(ModelError{ModelError::Case::Missing, name, {}, bytes.error()});
  // Held through parse, so two threads that ask for the same model do not both parse it. A request
  // for another model in this cache waits as well.
  std::lock_guard lock(cache.mutex);
  // A hit goes by the name alone and does not compare the bytes, so within one cache a name has to
  // stand for the same asset throughout.
  if (auto it = cache.models.find(name); it != cache.models.end()) return it->second;
  auto model = parse(**bytes);
  // A failure is not stored, so the next request for this name parses the bytes again.
  if (!model) {
    model.error().name = name;
    return std::unexpected(std::move(model.error()));
  }
  cache.models[name] = *model;
  return *model;
}

}  // namespace rovedizi::visual

// The tiny_gltf settings above are this file's alone; a unity batch goes on to other files.
#undef TINYGLTF_IMPLEMENTATION
#undef TINYGLTF_NO_STB_IMAGE
#undef TINYGLTF_NO_STB_IMAGE_WRITE
#undef TINYGLTF_NO_EXTERNAL_IMAGE
#undef TINYGLTF_NO_FS
