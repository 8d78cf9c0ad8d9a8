// The pure rules of computer use: key chords, off-limits applications, image geometry, the
// fingerprint and the action validation texts.
#include <gtest/gtest.h>
#include <png.h>

#include "engine/devices/computer_use/action.h"
#include "engine/devices/computer_use/geometry.h"
#include "engine/devices/computer_use/keys.h"
#include "engine/devices/computer_use/off_limits.h"
#include "engine/devices/computer_use/pixels.h"

namespace rovedizi::computer_use {
namespace {

// Covers the normal form of a chord: outer spaces trimmed, ASCII letters lowered, the modifiers
// collected in a list and the last part taken as the key.
TEST(ParseKey, ChordsAndRefusals) {
  auto chord = parse_key("  Ctrl+S ");
  ASSERT_TRUE(chord);
  EXPECT_EQ(chord->modifiers, std::vector{Modifier::ctrl});
  EXPECT_EQ(chord->text, "ctrl+s");
  EXPECT_EQ(std::get<char32_t>(chord->key), U's');
  // A repeated modifier is stored once.
  EXPECT_EQ(parse_key("ctrl+ctrl+s")->modifiers.size(), 1U);
  // A modifier with nothing after it is the key itself, and the modifier list stays empty. In
  // "ctrl+shift" the last part, shift, is likewise the key.
  EXPECT_EQ(std::get<Modifier>(parse_key("shift")->key), Modifier::shift);
  EXPECT_TRUE(parse_key("shift")->modifiers.empty());
  EXPECT_EQ(std::get<Modifier>(parse_key("ctrl+shift")->key), Modifier::shift);
  EXPECT_EQ(std::get<NamedKey>(parse_key("return")->key), NamedKey::enter);
  EXPECT_EQ(std::get<NamedKey>(parse_key("pgdn")->key), NamedKey::page_down);
  EXPECT_EQ(std::get<FunctionKey>(parse_key("f24")->key).number, 24);
  // A leading zero is accepted, so "f05" is F5, while a bare "f" is the letter.
  EXPECT_EQ(std::get<FunctionKey>(parse_key("f05")->key).number, 5);
  EXPECT_EQ(std::get<char32_t>(parse_key("f")->key), U'f');
  // The plus sign separates the parts of a chord, so the character itself has to be written as the
  // word "plus".
  EXPECT_EQ(std::get<char32_t>(parse_key("cmd+plus")->key), U'+');
  // The accented capital keeps its case, unlike the S of "Ctrl+S" above.
  EXPECT_EQ(std::get<char32_t>(parse_key("É")->key), U'É');
  // Function keys run from 1 to 24, so f0 and f25 fall just outside. An empty part is refused, as
  // in "ctrl+" or "+", and so are spaces inside a chord, although spaces around it are trimmed.
  for (const char* bad :
       {"f25", "f0", "ctrl++", "+", "ctrl+", "", "fn+a", "ctrl+foo", "ctrl + s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_key(bad));
  }
  // The refusal quotes the input as it was given, with its leading space and capitals, not the
  // normalised form.
  EXPECT_EQ(to_string(parse_key(" Ctrl+Foo").error()),
            "` Ctrl+Foo` is not a key or chord. Examples: enter, escape, tab, ctrl+s, alt+f4, "
            "shift+tab, ctrl+shift+esc, win+r, f5, pagedown, a.");
}

// A menu item's accelerator owns a chord with the same character and the same modifiers, ctrl
// and cmd both standing for the primary one.
TEST(MenuShortcut, AcceleratorsMatchTheChordsThatOwnThem) {
  // The rows that own nothing show the limits: a missing or an extra Shift, <Super>, which does
  // not stand for cmd, a function key, an accelerator without a modifier, and a malformed one with
  // an unclosed bracket or no character. The last row pairs é with É, so matching ignores case
  // beyond ASCII too.
  struct Case {
    const char* accelerator;
    const char* chord;
    bool owns;
  } cases[] = {
      {"<Primary>s", "ctrl+s", true},
      {"<Primary>s", "cmd+s", true},
      {"<Control>S", "ctrl+s", true},
      {"<Ctrl><Shift>n", "ctrl+shift+n", true},
      {"<Primary><Shift>n", "ctrl+n", false},
      {"<Primary>n", "ctrl+shift+n", false},
      {"<Primary><Alt>d", "alt+ctrl+d", true},
      {"<Primary><Mod1>d", "ctrl+alt+d", true},
      {"<Super>s", "cmd+s", false},
      {"<Primary>s", "ctrl+d", false},
      {"s", "ctrl+s", false},
      {"<Primary>F4", "ctrl+f4", false},
      {"<Primary", "ctrl+s", false},
      {"<Primary>", "ctrl+s", false},
      {"<Primary>\xC3\xA9", "ctrl+\xC3\x89", true},
  };
  // The assertion on the chord comes first because the next line dereferences it; a chord that
  // does not parse ends the whole test.
  for (const auto& c : cases) {
    auto chord = parse_key(c.chord);
    ASSERT_TRUE(chord) << c.chord;
    EXPECT_EQ(accelerator_matches(c.accelerator, *chord), c.owns)
        << c.accelerator << " " << c.chord;
  }
  // A chord qualifies with ctrl or cmd and a character key. alt+s lacks the primary modifier,
  // ctrl+f4 has no character, and a plain s has no modifier.
  EXPECT_TRUE(may_be_menu_shortcut(*parse_key("cmd+s")));
  EXPECT_TRUE(may_be_menu_shortcut(*parse_key("ctrl+shift+n")));
  EXPECT_FALSE(may_be_menu_shortcut(*parse_key("alt+s")));
  EXPECT_FALSE(may_be_menu_shortcut(*parse_key("ctrl+f4")));
  EXPECT_FALSE(may_be_menu_shortcut(*parse_key("s")));
}

// Checks how names and identifiers are matched and which reason wins when several apply. The
// helper turns "no reason" into an empty string, so an expected "" means that agents may use the
// application.
TEST(OffLimits, ListsAndOrder) {
  const auto reason = [](std::string name, std::optional<std::string> id, bool self = false) {
    // The pid of 1 is a filler, as off_limits_reason does not read it.
    AppIdentity app{std::move(name), std::move(id), self, 1};
    auto r = off_limits_reason(app);
    return r ? std::string(*r) : std::string();
  };
  const std::string terminal =
      "a terminal would run commands outside the agent's sandbox and approvals";
  // The identifier differs from its list entry in case alone and is still refused; the longer one
  // on the next line is not, because a prefix is no match.
  EXPECT_EQ(reason("t", "COM.APPLE.TERMINAL"), terminal);
  EXPECT_EQ(reason("t", "com.apple.Terminal.beta"), "");
  EXPECT_EQ(reason("xterm", "xterm"), terminal);
  EXPECT_EQ(reason("Kitty", "Kitty"), terminal);
  // A telling display name does not make a terminal; the identifier decides.
  EXPECT_EQ(reason("Terminal", "zenity"), "");
  EXPECT_EQ(reason("x", "keepassxc"), "it holds the user's passwords");
  // With no identifier the display name alone is enough, but it has to match in case, as the next
  // check shows.
  EXPECT_EQ(reason("SecurityAgent", std::nullopt),
            "it is a system authentication or permission prompt");
  EXPECT_EQ(reason("securityagent", std::nullopt), "");
  // The identifier is a listed terminal, yet the product's own reason comes back because is_self
  // is tested first.
  EXPECT_TRUE(reason("xterm", "xterm", true).starts_with("agents may not operate Rovedizi"));
  EXPECT_TRUE(is_self_identifier("rovedizi-engine", "rovedizi-engine"));
  EXPECT_TRUE(is_self_identifier("dev.rovedizi.app", ""));
}

TEST(Geometry, FitMapAndZoom) {
  // The image is shrunk to fit 1280 by 800 with its proportions kept. For 3024 by 1964 the height
  // decides: 3024 * 800 / 1964 is 1231.8, rounded to 1232. A size that already fits, such as 1024
  // by 768, is not enlarged.
  EXPECT_EQ(fit_size(2560, 1600), std::pair(1280U, 800U));
  EXPECT_EQ(fit_size(1920, 1080), std::pair(1280U, 720U));
  EXPECT_EQ(fit_size(3024, 1964), std::pair(1232U, 800U));
  EXPECT_EQ(fit_size(1024, 768), std::pair(1024U, 768U));
  // A 2560 by 1600 screen shown at 1280 by 800, so one image pixel covers two screen pixels in
  // each direction.
  const ImageInfo retina{1, ImageKind::screen, {0, 0, 2560, 1600}, 1280, 800};
  // A point maps to the middle of the area its pixel covers: (0 + 0.5) * 2 is 1, and (1279 + 0.5)
  // * 2 is 2559.
  EXPECT_EQ(*map_image_point(retina, 0, 0), (DisplayPoint{1, 1}));
  EXPECT_EQ(*map_image_point(retina, 1279, 799), (DisplayPoint{2559, 1599}));
  EXPECT_EQ(to_string(map_image_point(retina, 1280, 5).error()),
            "(1280, 5) is outside the latest image, which is 1280x800 pixels. Coordinates are "
            "pixels of the most recent screenshot or zoom.");
  EXPECT_FALSE(map_image_point(retina, 5, -1));
  // The 4 by 4 request covers 8 by 8 screen pixels at (200, 200). It is widened to 16 by 16 around
  // the same centre, 204, which puts its corner at 196, and is shown at 128 by 128.
  auto zoom = zoom_region(retina, 2, 100, 100, 4, 4);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->region, (CaptureRegion{196, 196, 16, 16}));
  EXPECT_EQ(zoom->width, 128U);
  EXPECT_EQ(zoom->height, 128U);
  EXPECT_EQ(zoom->kind, ImageKind::zoom);
  // The request runs past the right and bottom edges. What is left is 80 by 100 image pixels, or
  // 160 by 200 on the screen.
  auto clipped = zoom_region(retina, 2, 1200, 700, 200, 200);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->region, (CaptureRegion{2400, 1400, 160, 200}));
  // A region that starts beyond the image leaves nothing to clip, so it is refused, as is one with
  // no width.
  EXPECT_FALSE(zoom_region(retina, 2, 1300, 0, 10, 10));
  EXPECT_FALSE(zoom_region(retina, 2, 0, 0, 0, 10));
  // Zooming into a zoom maps into the zoom's own region.
  EXPECT_EQ(*map_image_point(*zoom, 127, 127), (DisplayPoint{211, 211}));
}

// The same value goes into all four channels, alpha included. The grey weights add up to 1000, so
// each fingerprint byte of such an image equals that value.
CapturedImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  CapturedImage image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, grey)};
  return image;
}

TEST(Pixels, FingerprintAndChange) {
  // The large image is reduced to the 96 by 54 cap; the 50 by 20 one is already below it and keeps
  // its size.
  EXPECT_EQ(fingerprint(solid(1920, 1080, 10)).size(), 96U * 54U);
  EXPECT_EQ(fingerprint(solid(50, 20, 10)).size(), 50U * 20U);
  // The fingerprints have 96 * 54 and 50 * 50 bytes. Differing lengths count as fully changed,
  // although both images are plain black.
  EXPECT_EQ(changed_fraction(fingerprint(solid(100, 100, 0)), fingerprint(solid(50, 50, 0))), 1.0F);
  std::vector<std::uint8_t> a(1000, 100), b = a;
  b[0] = 105;  // a difference of exactly 5 does not count
  EXPECT_EQ(changed_fraction(a, b), 0.0F);
  // Two bytes now differ by 6, just over the tolerance: 2 of 1000 is 0.002, exactly the threshold,
  // which still counts as changed.
  b[0] = 106;
  b[1] = 106;
  EXPECT_FLOAT_EQ(changed_fraction(a, b), 0.002F);
  EXPECT_GE(changed_fraction(a, b), kChangedFraction);
  // The box mean rounds: 0 and 255 average to 128.
  CapturedImage two{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
  // Half the box size is added before dividing: (0 + 255 + 1) / 2 is 128, and for alpha (510 + 1)
  // / 2 is 255.
  const auto one = resize_rgba(two, 1, 1);
  EXPECT_EQ(one.pixels, (std::vector<std::uint8_t>{128, 128, 128, 255}));
}

TEST(Pixels, ADownscaledPixelIsTheRoundedMeanOfTheBoxItsSpansCover) {
  // 3x3 to 2x2: each output row and column covers two source ones, the middle one twice.
  const std::uint8_t red[9] = {0, 90, 200, 30, 60, 120, 255, 3, 9};
  // The pixels start empty and the loop appends them. Only red varies; the other channels are
  // constant, so a mix-up between channels would show in the result.
  CapturedImage image{3, 3, {}};
  for (std::uint8_t r : red) image.pixels.insert(image.pixels.end(), {r, 7, 250, 255});
  const auto small = resize_rgba(image, 2, 2);
  ASSERT_EQ(small.pixels.size(), 16U);
  // The first box holds 0, 90, 30 and 60: (180 + 2) / 4 is 45. The others sum to 470, 348 and 192,
  // giving 118, 87 and 48. The sums 470 and 348 are where rounding differs from plain truncation.
  const std::uint8_t expected[4] = {45, 118, 87, 48};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(small.pixels[i * 4], expected[i]) << "pixel " << i;
    EXPECT_EQ(small.pixels[i * 4 + 1], 7);
    EXPECT_EQ(small.pixels[i * 4 + 2], 250);
    EXPECT_EQ(small.pixels[i * 4 + 3], 255);
  }
}

// Encodes a small image and reads it back with libpng's simplified API, so the comparison is on
// pixels and not on the compressed bytes. The red values run from 0 to 200 in steps of 40, which
// makes a swapped row or column visible.
TEST(Pixels, PngKeepsThePixels) {
  CapturedImage image{3, 2, {}};
  for (int i = 0; i < 6; ++i)
    image.pixels.insert(image.pixels.end(), {std::uint8_t(i * 40), 7, 9, 255});
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  // libpng expects this struct zeroed, with its version set, before reading begins.
  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&read, png->data(), png->size()));
  // The format has to be chosen after the header is read, which fills in the file's own, and
  // before PNG_IMAGE_SIZE, which derives the buffer size from it.
  read.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(read));
  ASSERT_TRUE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(read.width, 3U);
  EXPECT_EQ(read.height, 2U);
  EXPECT_EQ(pixels, image.pixels);
}

struct Refusal {
  ActionRequest request;
  std::string text;
};

// Pins the exact refusal texts. Requests are copied into the list, so a block can add one, alter
// the same request and add it again.
TEST(ValidateAction, RefusalTexts) {
  const auto req = [](std::string action) {
    ActionRequest r;
    r.action = std::move(action);
    return r;
  };
  std::vector<Refusal> cases;
  cases.push_back({req("screenshot"), "Use the screenshot tool to look; it is not an action."});
  // The action name is lowered before it is looked up and quoted, so "Tap" comes back as `tap`.
  cases.push_back({req("Tap"),
                   "Unknown action `tap`. Use one of: click, move, drag, scroll, type, "
                   "key, wait, zoom."});
  {
    // Neither text nor seconds belongs to a click; the refusal names text alone, so one foreign
    // field is reported at a time.
    auto r = req("click");
    r.x = 1;
    r.y = 2;
    r.text = "a";
    r.seconds = 1;
    cases.push_back({r,
                     "`text` does not belong to a `click` action. Send one action per call "
                     "and look at its result before the next one."});
  }
  {
    auto r = req("move");
    r.x = 1;
    r.y = 1;
    r.button = "left";
    cases.push_back({r,
                     "`button` does not belong to a `move` action. Send one action per call "
                     "and look at its result before the next one."});
  }
  {
    auto r = req("click");
    r.x = 1;
    cases.push_back({r, "a `click` action needs `y`"});
    r.y = 1;
    r.clicks = 3;
    cases.push_back({r, "`clicks` is 1 (single) or 2 (double)"});
    // The wrong click count is cleared so that the button is the one thing left to refuse.
    r.clicks.reset();
    r.button = "Side";
    cases.push_back({r, "`button` is left, right or middle, not `side`"});
  }
  {
    auto r = req("scroll");
    r.x = 1;
    r.y = 1;
    cases.push_back({r, "a `scroll` needs `direction`: up, down, left or right"});
    r.direction = "UP";
    // 0 and the 21 below lie just outside the accepted range at either end.
    r.amount = 0;
    cases.push_back({r, "`amount` is 1 to 20 wheel steps"});
    r.amount = 21;
    cases.push_back({r, "`amount` is 1 to 20 wheel steps"});
  }
  {
    auto r = req("type");
    cases.push_back({r, "a `type` action needs non-empty `text`"});
    // One character over the limit; a text of exactly 2000 is accepted in a later test.
    r.text = std::string(2001, 'a');
    cases.push_back({r, "`text` is limited to 2000 characters per action"});
  }
  cases.push_back({req("key"), "a `key` action needs `keys`"});
  {
    auto r = req("wait");
    r.seconds = -1;
    cases.push_back({r, "`seconds` is 0 to 10"});
    r.seconds = 10.5;
    cases.push_back({r, "`seconds` is 0 to 10"});
  }
  {
    auto r = req("zoom");
    r.x = 1;
    r.y = 1;
    r.width = 4;
    cases.push_back({r, "a `zoom` action needs `height`"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = validate_action(c.request);
    // error() may be read only when there is no value, so an accepted request has to stop the test
    // here.
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), c.text);
  }
}

// Checks the structured fields instead of the wording, so that code can rely on which, subject and
// field. An empty string in a row means that the case leaves that field unset.
TEST(ValidateAction, RefusalsAreCasesNamingWhatWasWrong) {
  using Case = RequestError::Case;
  struct Row {
    ActionRequest request;
    Case which;
    std::string subject;
    std::string field;
  };
  const auto req = [](std::string action) {
    ActionRequest r;
    r.action = std::move(action);
    return r;
  };
  std::vector<Row> rows;
  rows.push_back({req("Screenshot"), Case::ScreenshotIsNoAction, "", ""});
  rows.push_back({req("Tap"), Case::UnknownAction, "tap", ""});
  {
    auto r = req("move");
    r.x = 1;
    r.y = 1;
    r.keys = "a";
    rows.push_back({r, Case::ForeignField, "move", "keys"});
  }
  {
    // The start point is complete, so the first missing field is to_x; to_y is missing as well but
    // is not mentioned.
    auto r = req("drag");
    r.x = 1;
    r.y = 1;
    rows.push_back({r, Case::ActionNeeds, "drag", "to_x"});
  }
  {
    auto r = req("click");
    r.x = 1;
    r.y = 1;
    r.button = "Back";
    rows.push_back({r, Case::BadButton, "back", ""});
  }
  {
    auto r = req("key");
    r.keys = "ctrl+nope";
    rows.push_back({r, Case::BadKey, "ctrl+nope", ""});
  }
  {
    auto r = req("wait");
    r.seconds = 11;
    rows.push_back({r, Case::Seconds, "", ""});
  }
  for (const auto& row : rows) {
    auto result = validate_action(row.request);
    ASSERT_FALSE(result) << row.request.action;
    EXPECT_EQ(result.error().which, row.which) << to_string(result.error());
    EXPECT_EQ(result.error().subject, row.subject) << to_string(result.error());
    EXPECT_EQ(result.error().field, row.field) << to_string(result.error());
  }
  // The image and its region have the same size, so the scale is one, and x = 100 is the first
  // column past the right edge.
  const ImageInfo latest{1, ImageKind::screen, {0, 0, 100, 50}, 100, 50};
  const auto outside = map_image_point(latest, 100, 3);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().which, Case::OutsideImage);
  EXPECT_EQ(outside.error().width, 100U);
  EXPECT_EQ(outside.error().height, 50U);
  const auto zoom = zoom_region(latest, 2, 0, 0, -1, 5);
  ASSERT_FALSE(zoom);
  EXPECT_EQ(zoom.error().which, Case::BadZoom);
}

TEST(Pixels, EncoderFailuresAreCasesWithTheirTexts) {
  // A 2 by 2 image needs 16 bytes and this one has none, so the size check refuses it before the
  // encoder is created.
  const auto empty = encode_png(CapturedImage{2, 2, {}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), PngError::NoPixels);
  // The last two errors arise inside libpng and are not provoked here; only their texts are
  // checked.
  const std::vector<std::pair<PngError, std::string>> rows = {
      {PngError::NoPixels, "the image has no pixels to encode"},
      {PngError::NotStarted, "the PNG encoder could not start"},
      {PngError::Failed, "the PNG encoder failed"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(to_string(error), text);
}

TEST(BackendError, Texts) {
  using Case = BackendError::Case;
  // Errors whose text needs more than a case and a name are completed first, because building the
  // rows below copies them.
  auto not_run = BackendError::of(Case::NotRun, "gedit");
  // The wording of a system error depends on the platform, so the expected text is built from
  // message() instead of being written out.
  not_run.os = std::make_error_code(std::errc::no_such_file_or_directory);
  auto late = BackendError::of(Case::NoWindowInTime, "Notes");
  late.seconds = 10;
  auto unread = BackendError::of(Case::Unreadable, "Notes");
  unread.ax = desktop::AxError::of(desktop::AxError::Kind::NotOnBus);
  const std::vector<std::pair<BackendError, std::string>> rows = {
      {BackendError::of(Case::NoDisplay), "no X display is open"},
      {BackendError::of(Case::NoSuchKey), "the X server knows no such key"},
      {BackendError::desktop(DisplayError::EmptyRegion), "empty capture region"},
      {BackendError::desktop(DisplayError::NoKeycodeForCharacter),
       "no keycode is free for the character"},
      {not_run, "could not run gedit: " + not_run.os.message()},
      {BackendError::of(Case::NoSuchApp, "Nope"),
       "No running app or installed app is called \"Nope\". Use list_apps."},
      {late, "Notes was opened but showed no window within 10 seconds"},
      {BackendError::of(Case::NoBus, "Notes"),
       "Notes cannot be read: there is no accessibility bus"},
      {unread, "Notes cannot be read: the application is not on the accessibility bus"},
      {BackendError::of(Case::NoWindowOrMenu, "Notes"),
       "Notes has no window and no menu bar to work with"},
      {BackendError::of(Case::NoOpenWindow, "Notes"),
       "Notes has no open window (press_key cmd+n, or a File menu item, may open one)"},
      {BackendError::of(Case::NoWindowState), "this state has no window"},
      {BackendError::of(Case::NoElementThere), "no accessibility element at that point"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(to_string(error), text);
}

TEST(ValidateAction, AcceptedActionsAndTheirEvents) {
  ActionRequest click;
  // The spaces and the capital show that the action name is trimmed and lowered before it is
  // looked up.
  click.action = " Click ";
  click.x = 10;
  click.y = 20.5;
  auto c = validate_action(click);
  ASSERT_TRUE(c);
  EXPECT_EQ(describe_action(*c), "click at (10, 20.5)");
  EXPECT_EQ(plan_input(*c, {3, 4}, {}).size(), 5U);
  ActionRequest type;
  type.action = "type";
  // The description counts all five characters, the carriage return included, although the line
  // breaks are sent as key presses. They split the text into two pieces, "a" and "b".
  type.text = "a\r\n\nb";
  auto t = validate_action(type);
  ASSERT_TRUE(t);
  EXPECT_EQ(describe_action(*t), "type 5 characters");
  int enters = 0, texts = 0;
  for (const auto& e : plan_input(*t, {}, {})) {
    // Only key-down events are counted, so a press and its release do not add up to two.
    if (const auto* k = std::get_if<KeyEvent>(&e); k && k->down) ++enters;
    if (std::holds_alternative<TextEvent>(e)) ++texts;
  }
  EXPECT_EQ(enters, 2);  // "\r\n" is one Enter, "\n" another
  EXPECT_EQ(texts, 2);
  type.text = std::string(2000, 'x');
  EXPECT_TRUE(validate_action(type));
  ActionRequest wait;
  wait.action = "wait";
  // With no seconds given, the wait is one second.
  EXPECT_EQ(describe_action(*validate_action(wait)), "wait 1 s");
  wait.seconds = 10;
  EXPECT_TRUE(validate_action(wait));
  ActionRequest key;
  key.action = "key";
  key.keys = "Ctrl+Shift+Esc";
  auto k = validate_action(key);
  ASSERT_TRUE(k);
  EXPECT_EQ(describe_action(*k), "press ctrl+shift+esc");
  const auto events = plan_input(*k, {}, {});
  // Three keys go down and come up again in reverse order, so index 4 is the release of shift,
  // between those of esc and ctrl.
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(std::get<KeyEvent>(events[4]).key, KeyName(Modifier::shift));
  EXPECT_FALSE(std::get<KeyEvent>(events[4]).down);
  // The order of the modifiers matters: cmd first is an application switch, shift first is not.
  EXPECT_TRUE(is_app_switch(*parse_key("cmd+tab")));
  EXPECT_TRUE(is_app_switch(*parse_key("cmd+shift+tab")));
  EXPECT_FALSE(is_app_switch(*parse_key("shift+cmd+tab")));
  ActionRequest drag;
  drag.action = "drag";
  drag.x = 0;
  drag.y = 0;
  drag.to_x = 12;
  drag.to_y = 24;
  auto d = validate_action(drag);
  ASSERT_TRUE(d);
  EXPECT_EQ(describe_action(*d), "drag (0, 0) to (12, 24)");
  // The points are passed in separately from the action, so this drag ends at (-13, 24) although
  // the action says (12, 24). A negative distance shows the rounding: flooring would give -2.
  const auto moves = plan_input(*d, {0, 0}, {-13, 24});
  EXPECT_EQ(std::get<MoveEvent>(moves[4]).x, -1);  // -13 / 12 truncates towards zero
}

}  // namespace
}  // namespace rovedizi::computer_use
