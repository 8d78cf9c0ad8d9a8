/*
 * Flattens one ScreenOutcome into a JSON reply in which every key is present and a missing value
 * is written as null. The PNG bytes travel inside it as base64 text.
 */
#include "engine/devices/computer_use/replies.h"

#include <cmath>

#include "util/base64.h"

namespace rovedizi::computer_use {

namespace json = boost::json;

boost::json::object screenshot_reply(const ScreenOutcome& outcome) {
  json::object frame;
  frame["id"] = outcome.image.id;
  frame["kind"] = kind_word(outcome.image.kind);
  json::object region;
  region["x"] = outcome.image.region.x;
  region["y"] = outcome.image.region.y;
  region["width"] = outcome.image.region.width;
  region["height"] = outcome.image.region.height;
  frame["region"] = std::move(region);
  frame["width"] = outcome.image.width;
  frame["height"] = outcome.image.height;
  json::object reply;
  reply["frame"] = std::move(frame);
  reply["action"] = outcome.action ? json::value(*outcome.action) : json::value(nullptr);
  // Null means that nothing was compared, which differs from false, an unchanged screen. A
  // fraction of exactly kChangedFraction counts as changed.
  reply["screenChanged"] = outcome.compared
                               ? json::value(outcome.changed_fraction >= kChangedFraction)
                               : json::value(nullptr);
  // JSON has no number for NaN or infinity, so a non-finite fraction is sent as null.
  reply["changedFraction"] = outcome.compared && std::isfinite(outcome.changed_fraction)
                                 ? json::value(static_cast<double>(outcome.changed_fraction))
                                 : json::value(nullptr);
  reply["note"] = outcome.note;
  json::object image;
  image["mimeType"] = "image/png";
  image["data"] = util::base64_encode(outcome.png);
  reply["image"] = std::move(image);
  return reply;
}

}  // namespace rovedizi::computer_use
