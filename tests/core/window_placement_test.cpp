// Remembered window places: their text in config.ini, the check against the screens there
// are now, and the round trip through the settings file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uWindowPlacement.h"
#include "support/TestSupport.h"

namespace {

// The text is left, top, width, height and a 0 or 1 flag. Negative positions, as on a screen to
// the left of the primary one, must survive the trip.
TEST(WindowPlacementTest, TextRoundTrip) {
  const TWindowPlacement cases[] = {
      {{100, 80, 700, 716}, false},
      {{-1366, 0, 640, 600}, true},  // a screen left of the primary one
      {{0, 0, 1, 1}, false},
  };
  for (const TWindowPlacement& placement : cases) {
    const std::string text = FormatWindowPlacement(placement);
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseWindowPlacement(text), placement);
  }
  EXPECT_EQ(FormatWindowPlacement({{10, 20, 300, 400}, true}), "10,20,300,400,1");
}

// These are refused: four or six fields, an empty or trailing field, a zero width or a negative
// height, a flag other than 0 or 1, a letter, a 0x prefix, a blank after a comma, and 99999999999,
// which is above 2147483647.
TEST(WindowPlacementTest, MalformedTextIsRefused) {
  for (const char* text :
       {"", "10,20,300,400", "10,20,300,400,1,5", "10,20,0,400,0", "10,20,300,-4,0",
        "10,20,300,400,2", "a,20,300,400,0", "10, 20,300,400,0", "0x10,20,300,400,0",
        "10,,300,400,0", "10,20,300,400,0,", "99999999999,20,300,400,0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseWindowPlacement(text).has_value());
  }
}

// Fitting means lying wholly inside one work area. Across both screens is refused because 1000 +
// 700 = 1700 > 1366, even though the two areas together would hold it. Into the taskbar is refused
// because 200 + 560 = 760 > 728.
TEST(WindowPlacementTest, FitsOnlyWhollyInsideOneScreen) {
  // A 1366x768 screen with a taskbar of 40 at the bottom, and a 1280x720 one to its right.
  const std::vector<TWindowRect> areas = {{0, 0, 1366, 728}, {1366, 0, 1280, 720}};
  struct TCase {
    const char* Name;
    TWindowRect Normal;
    bool Fits;
  };
  // In the last row 2147483000 + 647 is exactly 2147483647, so the right and bottom edges reach
  // that limit without passing it.
  const TCase cases[] = {
      {"centred on the first", {333, 100, 700, 560}, true},
      {"on the second", {1500, 50, 640, 600}, true},
      {"title bar above the screen", {100, 10, 700, 560}, false},
      {"far to the right", {5000, 100, 700, 560}, false},
      {"into the taskbar", {100, 200, 700, 560}, false},
      {"across both screens", {1000, 100, 700, 560}, false},
      {"left of everything", {-800, 100, 700, 560}, false},
      {"taller than any screen", {100, 40, 700, 900}, false},
      {"at the very edge of the numbers", {2147483000, 2147483000, 647, 647}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(PlacementFits({c.Normal, false}, areas), c.Fits);
  }
  EXPECT_FALSE(PlacementFits({{333, 100, 700, 560}, false}, {}));  // no screen at all
}

// Both places go under one [Finestre] section, main window first. A fresh TAppConfig reading the
// same folder reports no problems and gets both back.
TEST(WindowPlacementTest, SettingsKeepEachWindowInItsOwnSection) {
  TTempDir dir;
  {
    TAppConfig config(dir.Path());
    config.Load();
    config.MainWindowPlacement = TWindowPlacement{{120, 90, 700, 600}, true};
    config.DownloadWindowPlacement = TWindowPlacement{{200, 60, 640, 580}, false};
    config.Save();
  }
  const std::string text = ReadFile(dir / "config.ini");
  EXPECT_NE(text.find("[Finestre]\nMainWindow=120,90,700,600,1\n"
                      "DownloadWindow=200,60,640,580,0\n"),
            std::string::npos)
      << text;
  TAppConfig again(dir.Path());
  EXPECT_TRUE(again.Load().empty());
  EXPECT_EQ(again.MainWindowPlacement, (TWindowPlacement{{120, 90, 700, 600}, true}));
  EXPECT_EQ(again.DownloadWindowPlacement, (TWindowPlacement{{200, 60, 640, 580}, false}));
}

// One bad value gives one message that names its key and value. MainWindowPlacement stays empty,
// while the following key and Port in another section still load.
TEST(WindowPlacementTest, BadStoredPlaceIsNamedAndTheRestLoads) {
  TTempDir dir;
  WriteFile(dir / "config.ini",
            "[Params]\nPort=9000\n[Finestre]\nMainWindow=finestra grande\n"
            "DownloadWindow=200,60,640,580,0\n");
  TAppConfig config(dir.Path());
  const std::vector<std::string> problems = config.Load();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "Valore non valido in config.ini: MainWindow=finestra grande (resta la posizione "
            "predefinita).");
  EXPECT_FALSE(config.MainWindowPlacement.has_value());
  EXPECT_EQ(config.DownloadWindowPlacement, (TWindowPlacement{{200, 60, 640, 580}, false}));
  EXPECT_EQ(config.Port, 9000);
}

}  // namespace
