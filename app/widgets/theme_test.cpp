/*
 * Checks how the scheme's roles become the colours of cards and of illustrations, then checks the
 * picture files themselves. The card tests pass a scheme to cardColors and compare the whole
 * result. The picture tests go from one mapped colour, through recolorSvg on a small SVG text, to
 * the table of assets read from disk. Each test builds the data it needs, so they share no state
 * and can run in any order.
 */
#include "app/widgets/theme.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>

namespace velora::widgets {
namespace {

TEST(CardColorsTest, BackgroundForegroundAndBorderByTypeSelectionAndState) {
  const ColorScheme s = ColorScheme::dark();
  // The three flags are positional: hovered, focused, pressed. Reordering the members of
  // CardInteraction would still compile here but would swap the cases below.
  const CardInteraction idle{}, hovered{true, false, false}, focused{false, true, false},
      pressed{false, false, true};
  // A default QColor is invalid and differs from a valid transparent colour, so a filled card must
  // answer no border colour at all.
  const QColor none;
  struct Case {
    const char* name;
    CardType type;
    bool selected;
    CardInteraction state;
    QColor background, foreground, border;
    double width;
  };
  // A plain card shows interaction in its border only. Selected, the border goes from full primary
  // to alpha 0.8; unselected, from surfaceContainerHighest to primary at 0.6. The background and
  // the width of 1 stay the same throughout.
  const Case cases[] = {
      {"filled selected", CardType::filled, true, idle, withAlpha(s.secondaryContainer, 0.8),
       s.onSecondaryContainer, none, 0},
      {"filled", CardType::filled, false, idle, s.surfaceContainerHigh, s.onSurfaceVariant, none,
       0},
      // A filled card keeps its background in every state.
      {"filled pressed", CardType::filled, false, pressed, s.surfaceContainerHigh,
       s.onSurfaceVariant, none, 0},
      {"filled selected hovered", CardType::filled, true, hovered,
       withAlpha(s.secondaryContainer, 0.8), s.onSecondaryContainer, none, 0},
      {"plain selected", CardType::plain, true, idle, s.secondaryContainer, s.onSecondaryContainer,
       s.primary, 1},
      {"plain", CardType::plain, false, idle, s.surfaceContainerLow, s.onSurfaceVariant,
       s.surfaceContainerHighest, 1},
      {"plain selected hovered", CardType::plain, true, hovered, s.secondaryContainer,
       s.onSecondaryContainer, withAlpha(s.primary, 0.8), 1},
      {"plain selected focused", CardType::plain, true, focused, s.secondaryContainer,
       s.onSecondaryContainer, withAlpha(s.primary, 0.8), 1},
      {"plain hovered", CardType::plain, false, hovered, s.surfaceContainerLow, s.onSurfaceVariant,
       withAlpha(s.primary, 0.6), 1},
      {"plain pressed", CardType::plain, false, pressed, s.surfaceContainerLow, s.onSurfaceVariant,
       withAlpha(s.primary, 0.6), 1},
  };
  // The row's name is added to each message, and EXPECT lets the remaining rows run after a
  // mismatch.
  for (const auto& c : cases) {
    CardColors got = cardColors(s, c.type, c.selected, c.state);
    EXPECT_EQ(got.background, c.background) << c.name;
    EXPECT_EQ(got.foreground, c.foreground) << c.name;
    EXPECT_EQ(got.border, c.border) << c.name;
    EXPECT_EQ(got.borderWidth, c.width) << c.name;
    // The icon colour has no column because it is primary whatever the type, selection or state.
    EXPECT_EQ(got.icon, s.primary) << c.name;
  }
}

TEST(CardColorsTest, AlphaIsReplacedNotMultipliedAndEmptyRolesFallBack) {
  // fromRgba keeps the alpha byte, so this red starts at alpha 128. Replacing the alpha gives 0.8
  // * 255 = 204, while multiplying would give about 102.
  QColor half = QColor::fromRgba(0x80FF0000);
  EXPECT_EQ(withAlpha(half, 0.8).alpha(), 204);
  EXPECT_EQ(withAlpha(half, 0.8).red(), 255);

  // Only these five roles are cleared. The roles they fall back to (secondary, surface, onSurface)
  // keep their dark values, so the expected colours are valid ones.
  ColorScheme partial = ColorScheme::dark();
  partial.secondaryContainer = QColor();
  partial.surfaceContainerLow = QColor();
  partial.surfaceContainerHigh = QColor();
  partial.surfaceContainerHighest = QColor();
  partial.onSurfaceVariant = QColor();
  // The fallback comes before the alpha: secondary stands in for secondaryContainer and is still
  // drawn at 0.8.
  CardColors filled = cardColors(partial, CardType::filled, true, {});
  EXPECT_EQ(filled.background, withAlpha(partial.secondary, 0.8));
  CardColors plain = cardColors(partial, CardType::plain, false, {});
  EXPECT_EQ(plain.background, partial.surface);
  EXPECT_EQ(plain.border, partial.surface);
  EXPECT_EQ(plain.foreground, partial.onSurface);
}

TEST(IllustrationTest, PictureColoursFollowTheScheme) {
  ColorScheme s = ColorScheme::dark();
  EXPECT_EQ(mapIllustrationColor(QColor(0xFF6750A4), s), s.primary);
  EXPECT_EQ(mapIllustrationColor(QColor(0xFFC4C7C5), s), s.outlineVariant);
  EXPECT_EQ(mapIllustrationColor(QColor(0xFFE8DEF8), s), s.secondaryContainer);
  EXPECT_EQ(mapIllustrationColor(QColor(0xFFFDF7FF), s), s.surface);
  // A colour outside the four source colours comes back unchanged.
  EXPECT_EQ(mapIllustrationColor(QColor(0xFF123456), s), QColor(0xFF123456));

  // One pass: a colour that a replacement produces is not replaced again.
  ColorScheme chained = s;
  // Primary is set to a colour that is itself a source colour. The fill becomes #c4c7c5 and must
  // stay so; a second pass would turn it into outlineVariant. The input mixes letter case on
  // purpose: matching ignores case, and replacements are written in lower case.
  chained.primary = QColor(0xFFC4C7C5);
  QByteArray svg = R"(<rect fill="#6750a4" stroke="#C4C7C5"/><circle fill="#123456"/>)";
  QByteArray out = recolorSvg(svg, chained);
  EXPECT_EQ(out, QByteArray(R"(<rect fill="#c4c7c5" stroke=")") +
                     chained.outlineVariant.name().toUtf8() + R"("/><circle fill="#123456"/>)");
  // Drawn under another scheme, the same picture takes that scheme's colours.
  ColorScheme other = s;
  other.primary = QColor(0xFF00AA00);
  EXPECT_TRUE(recolorSvg(svg, other).contains("#00aa00"));
}

TEST(IllustrationTest, TableOfTwelvePictures) {
  struct Row {
    const char* asset;
    MaterialShape shape;
    const char* role;
  };
  const Row want[] = {
      {"assets/images/empty/data.svg", MaterialShape::square, "secondaryContainer"},
      {"assets/images/empty/log.svg", MaterialShape::softBurst, "primaryContainer"},
      {"assets/images/empty/proxy.svg", MaterialShape::cookie12, "tertiaryContainer"},
      {"assets/images/empty/profile.svg", MaterialShape::arch, "primaryContainer"},
      {"assets/images/empty/script.svg", MaterialShape::cookie6, "secondaryContainer"},
      {"assets/images/empty/rule.svg", MaterialShape::flower, "tertiaryContainer"},
      {"assets/images/empty/connection.svg", MaterialShape::puffyDiamond, "secondaryContainer"},
      {"assets/images/empty/request.svg", MaterialShape::arrow, "primaryContainer"},
      {"assets/images/empty/wifi.svg", MaterialShape::clamShell, "tertiaryContainer"},
      {"assets/images/empty/apps.svg", MaterialShape::cookie9, "secondaryContainer"},
      {"assets/images/empty/history.svg", MaterialShape::softBoom, "primaryContainer"},
      {"assets/images/empty/permission.svg", MaterialShape::circle, "tertiaryContainer"},
  };
  // The same index reads both tables, so want needs one row per illustration in the same order.
  // Adding a picture means adding its row here too.
  for (int i = 0; i < kIllustrationCount; ++i) {
    const auto& row = illustrationRow(i);
    EXPECT_STREQ(row.asset, want[i].asset) << i;
    EXPECT_EQ(row.shape, want[i].shape) << i;
    EXPECT_STREQ(row.roleName, want[i].role) << i;
  }
  // Every asset exists in the source tree and uses only the replaceable colours and white space.
  {
    for (int i = 0; i < kIllustrationCount; ++i) {
      QFile f(QStringLiteral(VELORA_WIDGETS_DIR "/") + illustrationRow(i).asset);
      // ASSERT ends the test at the first file that cannot be opened, since the checks below need
      // its text.
      ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << illustrationRow(i).asset;
      QByteArray text = f.readAll().toLower();
      QSet<QByteArray> colours;
      // Takes each '#' with the six characters after it. Any '#' counts, so a short colour such as
      // #fff or a reference such as url(#a) would also land in the set and fail the check below.
      for (qsizetype at = text.indexOf('#'); at >= 0; at = text.indexOf('#', at + 1)) {
        colours.insert(text.mid(at, 7));
      }
      for (const auto& c : colours) {
        EXPECT_TRUE(c == "#6750a4" || c == "#c4c7c5" || c == "#e8def8" || c == "#fdf7ff")
            << illustrationRow(i).asset << " " << c.constData();
      }
    }
  }
}

}  // namespace
}  // namespace velora::widgets
