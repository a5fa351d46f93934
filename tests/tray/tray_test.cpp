// The tray's pure part: state, status lines, icon pixels, menu, the refresh
// decision and the handler's reactions to wakes and choices.
#include "tray/tray.hpp"
#include "platform/environment.hpp"

#include <cstdlib>
#include <map>
#include <ostream>

#include <gtest/gtest.h>

#include "config/data_dir.hpp"
#include "core/utf8_path.hpp"
#include "core/vendor.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "tray/icon.hpp"

namespace vemra::tray {
namespace {

// Companies get the names "Co 0", "Co 1" and so on and all share the id "g". They are filled in
// even when `online` is false, so a record can hold companies while Tally is offline. A missing
// `error` and an empty one are different records.
StatusSnapshot snap(bool paired, bool connected, bool online, std::size_t companies,
                    std::optional<std::string> error = std::nullopt) {
  StatusSnapshot s;
  s.paired = paired;
  s.connected = connected;
  s.tally_online = online;
  for (std::size_t i = 0; i < companies; ++i) s.companies.push_back({"Co " + std::to_string(i), "g", "", ""});
  s.last_error = std::move(error);
  return s;
}

// Builds a real SharedStatus holding `s` through its writers.
std::shared_ptr<SharedStatus> shared(const StatusSnapshot& s) {
  // Pairing can only be given here, at construction. The later writers must leave it as it is, or
  // the unpaired but connected row would not survive the round trip.
  auto status = std::make_shared<SharedStatus>(s.paired);
  // This tests for presence, not for text: an error of "" is still recorded, which the
  // disconnected_empty_error row relies on.
  if (s.last_error) status->set_failed(*s.last_error);
  if (s.connected) status->set_authenticated();
  // Called for every record, so that the offline row with four companies really stores them and
  // tally_line has something to ignore.
  status->set_discovery(s.tally_online, s.companies);
  return status;
}

// One record with the state and the two menu lines it must give. `name` also becomes the test's
// name.
struct LinesCase {
  const char* name;
  StatusSnapshot status;
  TrayState state;
  const char* connection;
  const char* tally;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class Lines : public ::testing::TestWithParam<LinesCase> {};

// Each row is checked twice: on the plain snapshot, then on a SharedStatus built from it, so the
// two sets of overloads cannot drift apart.
TEST_P(Lines, StateAndBothLinesFromTheRecord) {
  const LinesCase& c = GetParam();
  EXPECT_EQ(tray_state(c.status), c.state);
  EXPECT_EQ(connection_line(c.status), c.connection);
  EXPECT_EQ(tally_line(c.status), c.tally);
  // The locked forms read the same record.
  const auto status = shared(c.status);
  // Stops the row if the writers did not rebuild the same record; the comparisons below would then
  // be about some other status.
  ASSERT_EQ(status->snapshot(), c.status);
  EXPECT_EQ(tray_state(*status), c.state);
  EXPECT_EQ(connection_line(*status), c.connection);
  EXPECT_EQ(tally_line(*status), c.tally);
  // view_of gathers the three values into one TrayView, the form that the controller compares on
  // each wake.
  EXPECT_EQ(view_of(*status), (TrayView{c.state, c.connection, c.tally}));
}

// The rows fix the order of precedence. Not paired wins even over a live connection or an error;
// next comes connected; only a disconnected record shows its error, or the reconnecting text if it
// has none. The Tally line depends on Tally alone: offline hides the count, and online with no
// companies shows no brackets.
const LinesCase k_lines[] = {
    {"fresh_unpaired", snap(false, false, false, 0), TrayState::NotPaired, "Not paired", "Tally: Offline"},
    {"unpaired_wins_over_everything", snap(false, true, true, 2), TrayState::NotPaired, "Not paired",
     "Tally: Online (2 companies)"},
    {"unpaired_hides_error", snap(false, false, false, 0, "boom"), TrayState::NotPaired, "Not paired",
     "Tally: Offline"},
    {"disconnected_no_error", snap(true, false, false, 0), TrayState::Disconnected,
     "Disconnected \u2014 reconnecting...", "Tally: Offline"},
    {"disconnected_with_error", snap(true, false, true, 0, "connection refused"), TrayState::Disconnected,
     "Disconnected: connection refused", "Tally: Online"},
    {"disconnected_empty_error", snap(true, false, false, 0, ""), TrayState::Disconnected, "Disconnected: ",
     "Tally: Offline"},
    {"connected_one_company", snap(true, true, true, 1), TrayState::Connected, "Connected to Vemra",
     "Tally: Online (1 companies)"},
    {"connected_three_companies", snap(true, true, true, 3), TrayState::Connected, "Connected to Vemra",
     "Tally: Online (3 companies)"},
    {"offline_ignores_companies", snap(true, true, false, 4), TrayState::Connected, "Connected to Vemra",
     "Tally: Offline"},
};

// GoogleTest accepts only unique names made of letters, digits and underscores here, so a new
// row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, Lines, ::testing::ValuesIn(k_lines),
                         [](const auto& info) { return std::string{info.param.name}; });

// Pins the numeric values, so reordering the enumerators or inserting one between them fails here
// even though the code still compiles.
TEST(TrayState, NumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(TrayState::NotPaired), 0);
  EXPECT_EQ(static_cast<int>(TrayState::Disconnected), 1);
  EXPECT_EQ(static_cast<int>(TrayState::Connected), 2);
}

// Pixels are stored row by row, four bytes each. Row 6, column 8 starts at (6 * 32 + 8) * 4 = 800.
// The fourth byte, alpha, is not returned; the full image test checks it separately.
Rgb pixel(const std::array<std::uint8_t, ICON_BYTES>& img, int row, int col) {
  const std::size_t at = (static_cast<std::size_t>(row) * ICON_SIZE + col) * 4;
  return {img[at], img[at + 1], img[at + 2]};
}

// Every pixel of the icon, from its three layers.
Rgb expected_pixel(int row, int col, Rgb dot) {
  // The dot is spelled out row by row because it is not symmetric: it has a single pixel at the
  // top (24, 27) and another at the left (27, 24), with no counterpart in row 30 or column 30.
  // That makes 1 + 5 + 5 + 6 + 5 + 5 = 27 pixels.
  const bool in_dot = (row == 24 && col == 27) || ((row == 25 || row == 26) && col >= 25 && col <= 29) ||
                      (row == 27 && col >= 24 && col <= 29) || ((row == 28 || row == 29) && col >= 25 && col <= 29);
  if (in_dot) return dot;
  // The mark is an L: a stem of 16 rows by 5 columns standing on a foot of 4 rows by 16 columns.
  // The foot ends at column 23 and the dot begins at column 24, so the two do not overlap.
  const bool in_mark = (row >= 6 && row <= 21 && col >= 8 && col <= 12) || (row >= 22 && row <= 25 && col >= 8 && col <= 23);
  return in_mark ? ICON_MARK : ICON_BACKGROUND;
}

class Icon : public ::testing::TestWithParam<std::pair<TrayState, Rgb>> {};

}  // namespace

// Readable names for the parameters in test listings.
void PrintTo(TrayState state, std::ostream* os) { *os << "state " << static_cast<int>(state); }
// The channels are bytes, which a stream would write as characters; int{} makes them numbers. Both
// printers stand outside the unnamed namespace because argument-dependent lookup for a type of the
// enclosing namespace does not look inside it.
void PrintTo(const Rgb& c, std::ostream* os) { *os << int{c.r} << "," << int{c.g} << "," << int{c.b}; }

namespace {

// Compares the rendered image with expected_pixel, which works from fixed coordinates and shares
// no drawing code with render_icon. The assertions are fatal, so a shifted layer reports its first
// wrong pixel and not hundreds of them.
TEST_P(Icon, EveryPixelOfTheImage) {
  const auto [state, dot] = GetParam();
  EXPECT_EQ(dot_colour(state), dot);
  const auto img = render_icon(state);
  // 32 rows of 32 pixels at 4 bytes each.
  ASSERT_EQ(img.size(), 4096u);
  for (int row = 0; row < ICON_SIZE; ++row) {
    for (int col = 0; col < ICON_SIZE; ++col) {
      ASSERT_EQ(pixel(img, row, col), expected_pixel(row, col, dot)) << "row " << row << " col " << col;
      // Alpha must be 255 everywhere, the background included: the icon has no see-through pixels.
      ASSERT_EQ(img[(static_cast<std::size_t>(row) * ICON_SIZE + col) * 4 + 3], 255);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(States, Icon,
                         ::testing::Values(std::pair{TrayState::NotPaired, Rgb{239, 68, 68}},
                                           std::pair{TrayState::Disconnected, Rgb{245, 166, 35}},
                                           std::pair{TrayState::Connected, Rgb{34, 197, 94}}));

// Samples both sides of the layers' edges with literal positions, so a mistake made alike in
// expected_pixel and the renderer would still show. For example, (27, 24) belongs to the dot while
// (28, 24), just below it, is background.
TEST(Icon, LandmarksOfTheLayers) {
  const auto img = render_icon(TrayState::Disconnected);
  EXPECT_EQ(pixel(img, 0, 0), ICON_BACKGROUND);
  EXPECT_EQ(pixel(img, 5, 8), ICON_BACKGROUND);   // just above the mark
  EXPECT_EQ(pixel(img, 6, 8), ICON_MARK);
  EXPECT_EQ(pixel(img, 21, 13), ICON_BACKGROUND);  // right of the stem
  EXPECT_EQ(pixel(img, 25, 23), ICON_MARK);
  EXPECT_EQ(pixel(img, 26, 23), ICON_BACKGROUND);
  EXPECT_EQ(pixel(img, 24, 26), ICON_BACKGROUND);  // the dot's top is one pixel
  EXPECT_EQ(pixel(img, 25, 25), (Rgb{245, 166, 35}));
  EXPECT_EQ(pixel(img, 27, 24), (Rgb{245, 166, 35}));
  EXPECT_EQ(pixel(img, 28, 24), ICON_BACKGROUND);
  EXPECT_EQ(pixel(img, 30, 27), ICON_BACKGROUND);
}

// Positions matter as much as texts, because a choice comes back as an item's index. Inserting or
// moving an item shifts the indices that action_at and the choice tests use.
TEST(Menu, ElevenItemsInOrderWithEnabledStates) {
  using K = platform::TrayItemKind;
  struct Row {
    K kind;
    std::string text;
    bool enabled;
  };
  for (const TrayState state : {TrayState::NotPaired, TrayState::Disconnected, TrayState::Connected}) {
    const TrayView view{state, "conn", "tally"};
    const auto menu = build_menu(view);
    // Only the Pair item depends on the state: it is enabled until the connector is connected, so
    // also while it is paired but disconnected.
    const std::vector<Row> expected = {
        {K::Label, "Vemra AI Tally Connector v0.2.0", false},
        {K::Separator, "", false},
        {K::Label, "conn", false},
        {K::Label, "tally", false},
        {K::Separator, "", false},
        {K::Action, "Pair with Vemra", state != TrayState::Connected},
        {K::Action, "Open Vemra AI", true},
        {K::Action, "Open data folder", true},
        {K::Action, "View logs", true},
        {K::Separator, "", false},
        {K::Action, "Quit", true},
    };
    ASSERT_EQ(menu.size(), MENU_ITEMS);
    // The loop indexes `expected` by the menu's size, so the two must agree before it starts.
    ASSERT_EQ(menu.size(), expected.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(menu[i].kind, expected[i].kind);
      EXPECT_EQ(menu[i].text, expected[i].text);
      // A separator cannot be chosen, so its enabled flag is left unpinned.
      if (menu[i].kind != K::Separator) {
        EXPECT_EQ(menu[i].enabled, expected[i].enabled);
      }
      // Exactly the action items carry an action.
      EXPECT_EQ(action_at(i).has_value(), menu[i].kind == K::Action);
    }
  }
  EXPECT_EQ(TOOLTIP, "Vemra AI \xE2\x80\x94 Tally Connector");
}

// An empty optional means the tray's failure may be passed over; a text means it is fatal and
// names the step that failed.
TEST(FailureStep, OnlyAMissingDisplayOrTrayModuleIsNotFatal) {
  EXPECT_EQ(failure_step(platform::TrayStage::Display), std::nullopt);
  EXPECT_EQ(failure_step(platform::TrayStage::Module), std::nullopt);
  EXPECT_EQ(failure_step(platform::TrayStage::Menu), "append menu items");
  EXPECT_EQ(failure_step(platform::TrayStage::Icon), "build icon");
  EXPECT_EQ(failure_step(platform::TrayStage::TrayIcon), "build tray icon");
}

// `changes` lists, in order, the new state, connection line, Tally line and enabled flag of the
// Pair item. An empty optional means that part is left alone.
struct RefreshCase {
  const char* name;
  TrayView shown;
  TrayView now;
  TrayChanges changes;
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class Refresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(Refresh, ChangesOnlyWhatDiffers) { EXPECT_EQ(refresh(GetParam().shown, GetParam().now), GetParam().changes); }

// The table below copies these two views while it is initialised, so they have to be defined
// before it.
const TrayView k_disconnected{TrayState::Disconnected, "Disconnected \u2014 reconnecting...", "Tally: Offline"};
const TrayView k_connected{TrayState::Connected, "Connected to Vemra", "Tally: Online (3 companies)"};

// The Pair flag changes only when the move enters or leaves Connected: "connects" gives false and
// "drops" gives true. Going from unpaired to disconnected changes the state but leaves the flag
// empty, since the item is enabled on both sides. A line with the same text before and after is
// also left empty, as the Tally line is in "drops".
const RefreshCase k_refresh[] = {
    {"nothing_moved", k_connected, k_connected, {}},
    {"company_count_while_connected", k_connected,
     {TrayState::Connected, "Connected to Vemra", "Tally: Online (1 companies)"},
     {std::nullopt, std::nullopt, "Tally: Online (1 companies)", std::nullopt}},
    {"tally_goes_offline_while_connected", k_connected,
     {TrayState::Connected, "Connected to Vemra", "Tally: Offline"},
     {std::nullopt, std::nullopt, "Tally: Offline", std::nullopt}},
    {"new_error_while_disconnected", k_disconnected,
     {TrayState::Disconnected, "Disconnected: timed out", "Tally: Offline"},
     {std::nullopt, "Disconnected: timed out", std::nullopt, std::nullopt}},
    {"connects", k_disconnected, k_connected,
     {TrayState::Connected, "Connected to Vemra", "Tally: Online (3 companies)", false}},
    {"drops", k_connected, {TrayState::Disconnected, "Disconnected: reset", "Tally: Online (3 companies)"},
     {TrayState::Disconnected, "Disconnected: reset", std::nullopt, true}},
    {"unpaired_to_disconnected_keeps_pair_enabled", {TrayState::NotPaired, "Not paired", "Tally: Offline"},
     k_disconnected, {TrayState::Disconnected, "Disconnected \u2014 reconnecting...", std::nullopt, std::nullopt}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refresh, ::testing::ValuesIn(k_refresh),
                         [](const auto& info) { return std::string{info.param.name}; });

// Records what the handler asks the backend to change.
struct FakeControls : platform::TrayControls {
  // Keeps just the latest text for each item; repeated writes show only in `calls`.
  std::map<std::size_t, std::string> texts;
  std::map<std::size_t, bool> enabled;
  std::vector<platform::TrayImage> icons;
  // Counts the three setters but not remove_icon, which has its own counter.
  int calls = 0;
  // What set_icon reports back. The image is recorded either way, so a failed attempt still counts
  // in `icons`.
  bool icon_ok = true;

  void set_text(std::size_t item, const std::string& text) override {
    ++calls;
    texts[item] = text;
  }
  void set_enabled(std::size_t item, bool on) override {
    ++calls;
    enabled[item] = on;
  }
  bool set_icon(const platform::TrayImage& image) override {
    ++calls;
    icons.push_back(image);
    return icon_ok;
  }
  void remove_icon() override { ++removed; }
  int removed = 0;
};

// What the callbacks of context_for have recorded. They hold a reference to it, so it must outlive
// the controller that owns the context.
struct Opened {
  std::vector<std::string> targets;
  int quits = 0;
  int pair_requests = 0;
  std::vector<std::string> notices;
};

// Every opening fails, as with no handler for the target's type.
ActionContext context_for(Opened& opened) {
  // Filled by position: connector id, public key, web address, then the callbacks for opening,
  // quitting, pairing and showing a notice.
  return {"conn-1",
          "AAAA+/==",
          "https://vemra.ai",
          [&opened](const std::string& target) -> Status {
            // Recorded before the failure is returned, so a test sees what was tried.
            opened.targets.push_back(target);
            return Error{"no handler"};
          },
          [&opened] { ++opened.quits; },
          [&opened] { ++opened.pair_requests; },
          [&opened](std::string_view title, std::string_view text) {
            opened.notices.push_back(std::string{title} + "|" + std::string{text});
          }};
}

// One controller goes through a whole series of changes, and the fake's records pile up along the
// way. Later expectations therefore also cover what earlier steps must not have done.
TEST(Controller, FollowsTheRecordBetweenAndAcrossStates) {
  auto status = std::make_shared<SharedStatus>(true);
  Opened opened;
  TrayController controller{status, context_for(opened), view_of(*status)};
  FakeControls controls;

  controller.on_wake(controls);
  // The controller was given the view of this same record, so the first wake finds no difference
  // and touches nothing.
  EXPECT_EQ(controls.calls, 0);

  // Tally comes up while still disconnected: only the Tally line changes.
  status->set_discovery(true, {{"A", "1", "", ""}, {"B", "2", "", ""}});
  controller.on_wake(controls);
  EXPECT_EQ(controls.texts, (std::map<std::size_t, std::string>{{TALLY_ITEM, "Tally: Online (2 companies)"}}));
  EXPECT_TRUE(controls.icons.empty());

  // A second failure in a row shows its own text.
  status->set_failed("first");
  controller.on_wake(controls);
  status->set_failed("second");
  controller.on_wake(controls);
  EXPECT_EQ(controls.texts[CONNECTION_ITEM], "Disconnected: second");
  EXPECT_TRUE(controls.icons.empty());

  status->set_authenticated();
  controller.on_wake(controls);
  // One image in all so far: the earlier wakes changed only lines, and an icon is sent only when
  // the state changes.
  ASSERT_EQ(controls.icons.size(), 1u);
  const auto green = render_icon(TrayState::Connected);
  EXPECT_EQ(controls.icons[0].width, 32);
  EXPECT_EQ(controls.icons[0].rgba, std::vector<std::uint8_t>(green.begin(), green.end()));
  EXPECT_EQ(controls.texts[CONNECTION_ITEM], "Connected to Vemra");
  // Comparing the whole map shows that no other item's enabled flag was ever set.
  EXPECT_EQ(controls.enabled, (std::map<std::size_t, bool>{{PAIR_ITEM, false}}));

  // A failed image leaves the rest in step, and the state is not redrawn
  // again and again.
  controls.icon_ok = false;
  status->set_disconnected();
  controller.on_wake(controls);
  controller.on_wake(controls);
  // The icon sent on connecting plus one failed attempt. The second wake adds none, because the
  // controller already counts the new state as shown, which the check of shown() below confirms.
  EXPECT_EQ(controls.icons.size(), 2u);
  EXPECT_TRUE(controls.enabled[PAIR_ITEM]);
  EXPECT_EQ(controller.shown().state, TrayState::Disconnected);
  EXPECT_TRUE(opened.targets.empty());
}

class Choice : public ::testing::Test {
 protected:
  // Must be declared before `env_`, whose initialiser uses its path. Members are destroyed in
  // reverse, so the directory outlives the environment override.
  test::TempDir dir_;
  test::ScopedEnv env_{{{"LOCALAPPDATA", utf8_of(dir_.path())}}};
};

TEST_F(Choice, EachItemDoesItsAction) {
  const std::string data = utf8_of(data_dir());
  // rfind with position 0 can match only at the start, so this is a "starts with" test. It makes
  // sure the data folder lies inside the temporary directory before any row runs.
  ASSERT_EQ(data.rfind(utf8_of(dir_.path()), 0), 0u);
  struct Row {
    std::size_t item;
    std::vector<std::string> opened;
    int quits;
    int pair_requests = 0;
    bool notice = false;  // every opening fails; only the log's is shown
  };
  // Labels, separators and indices past the end (11 is the first of them) must do nothing. Pair
  // does two things, opening the registration page and requesting pairing, and the request is made
  // although the opening fails. Only the failed log opening brings a notice; the web app and the
  // data folder fail without one.
  const Row rows[] = {
      {0, {}, 0},
      {2, {}, 0},
      {3, {}, 0},
      {4, {}, 0},
      {PAIR_ITEM, {"https://vemra.ai/register-connector?id=conn-1&pubkey=AAAA+/=="}, 0, 1},
      {6, {std::string{WEB_APP_URL}}, 0},
      {7, {data}, 0},
      {8, {utf8_of(data_dir() / "connector.log")}, 0, 0, true},
      {9, {}, 0},
      {10, {}, 1},
      {11, {}, 0},
      {999, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    // Everything is new for each row, so the counts belong to one choice.
    auto status = std::make_shared<SharedStatus>(true);
    Opened opened;
    TrayController controller{status, context_for(opened), view_of(*status)};
    FakeControls controls;
    controller.on_choice(row.item, controls);
    EXPECT_EQ(opened.targets, row.opened);
    EXPECT_EQ(opened.quits, row.quits);
    EXPECT_EQ(opened.pair_requests, row.pair_requests);
    EXPECT_EQ(opened.notices.size(), row.notice ? 1u : 0u);
    // Only Quit takes the icon away.
    EXPECT_EQ(controls.removed, row.quits);
  }
}

// Quit removes the icon before the process ends, so none is left behind; a
// session end, whose icon the backend has removed already, quits the same way.
// Each leaves its own last line in the log.
TEST(Controller, QuitAndSessionEndEndTheProcessWithoutAnIcon) {
  for (const bool session_end : {false, true}) {
    // The captured log keeps growing across tests; remembering its length lets the check read only
    // what this round adds.
    const std::size_t logged_before = test::captured_log().size();
    SCOPED_TRACE(session_end ? "session end" : "Quit");
    auto status = std::make_shared<SharedStatus>(true);
    FakeControls controls;
    // Holds the number of icon removals at the moment the quit callback runs. That proves the
    // order, which a look at the counter afterwards could not: removal must come before quitting.
    // If it stays empty, quit was never called.
    std::optional<int> removed_at_quit;
    ActionContext context{"conn-1", "AAAA+/==", "https://vemra.ai",
                          [](const std::string&) -> Status { return Unit{}; },
                          [&] { removed_at_quit = controls.removed; }, nullptr, nullptr};
    TrayController controller{status, std::move(context), view_of(*status)};
    if (session_end) {
      controller.on_session_end();
    } else {
      controller.on_choice(10, controls);
    }
    ASSERT_TRUE(removed_at_quit.has_value());
    // On a session end the controller is handed no controls and removes nothing itself, hence 0.
    EXPECT_EQ(*removed_at_quit, session_end ? 0 : 1);
    const std::string logged = test::captured_log().substr(logged_before);
    EXPECT_NE(logged.find(session_end ? "  INFO vemra_tally: the session is ending or the connector was asked to close; "
                                        "the connector stops\n"
                                      : "  INFO vemra_tally: Quit chosen from the tray menu; the connector stops\n"),
              std::string::npos)
        << logged;
  }
}

TEST_F(Choice, DataFolderIsRecomputedAtTheChoice) {
  auto status = std::make_shared<SharedStatus>(true);
  Opened opened;
  TrayController controller{status, context_for(opened), view_of(*status)};
  FakeControls controls;
  test::TempDir other;
  // Changed only after the controller exists. A data folder remembered at construction would still
  // lie under the fixture's directory and fail the check below.
  test::set_env("LOCALAPPDATA", utf8_of(other.path()));
  controller.on_choice(7, controls);
  ASSERT_EQ(opened.targets.size(), 1u);
  EXPECT_EQ(opened.targets[0].rfind(utf8_of(other.path()), 0), 0u);
}

// A log the shell cannot open is named in full, in the log and in a notice,
// so the user can find it by hand; a log that opens shows nothing.
TEST_F(Choice, ViewLogsThatCannotOpenShowsAndLogsTheLogsPath) {
  const std::string path = utf8_of(data_dir() / "connector.log");
  for (const bool opens : {false, true}) {
    SCOPED_TRACE(opens ? "opens" : "no handler");
    const std::size_t logged_before = test::captured_log().size();
    auto status = std::make_shared<SharedStatus>(true);
    Opened opened;
    ActionContext context = context_for(opened);
    if (opens) {
      // Replaces just the opening callback with one that succeeds; notices are still recorded in
      // `opened`, so an unwanted one would be seen.
      context.open = [](const std::string&) -> Status { return Unit{}; };
    }
    TrayController controller{status, std::move(context), view_of(*status)};
    FakeControls controls;
    controller.on_choice(8, controls);
    const std::string logged = test::captured_log().substr(logged_before);
    if (opens) {
      EXPECT_TRUE(opened.notices.empty());
      EXPECT_EQ(logged.find("cannot open the log"), std::string::npos) << logged;
      continue;
    }
    ASSERT_EQ(opened.notices.size(), 1u);
    // The fake joins title and text with "|". The reason in brackets is the message of the Error
    // that the opening callback returned, and the log line below ends with the same one.
    EXPECT_EQ(opened.notices[0], std::string{PRODUCT_NAME} + "|The log could not be opened (no handler).\n\n"
                                                             "It is this file:\n" + path);
    EXPECT_NE(logged.find("ERROR vemra_tally: cannot open the log " + path + ": no handler\n"), std::string::npos)
        << logged;
  }
}

}  // namespace
}  // namespace vemra::tray
