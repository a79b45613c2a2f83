#include <gtest/gtest.h>

#include "settings_panel/update/update_text.h"
#include "update_build_settings.h"

namespace {

TEST(UpdateText, LanguagesChooseTheirRowAndOthersEnglish) {
  const struct {
    QLocale::Language language;
    int row;
  } cases[] = {{QLocale::English, 0}, {QLocale::French, 1},   {QLocale::Spanish, 2},    {QLocale::German, 3},
               {QLocale::Italian, 4}, {QLocale::Japanese, 5}, {QLocale::Chinese, 6},    {QLocale::Korean, 0},
               {QLocale::Portuguese, 0}, {QLocale::AnyLanguage, 0}};
  for (const auto& c : cases) EXPECT_EQ(updateLanguageIndex(c.language), c.row) << QLocale::languageToString(c.language).toStdString();
}

TEST(UpdateText, KeyTextsAreExact) {
  EXPECT_EQ(updateText(0, TextUpdateNow), QStringLiteral("Update now"));
  EXPECT_EQ(updateText(0, TextCurrentVersion), QStringLiteral("Current Version: "));
  EXPECT_EQ(updateText(1, TextCurrentVersion), QString::fromUtf8("Version actuelle : "));
  EXPECT_EQ(updateText(3, TextLatestInformationTitle), QString::fromUtf8("Sevrin \u2013 Neueste Informationen"));
  EXPECT_EQ(updateText(5, TextCancel), QString::fromUtf8("\u4e2d\u6b62"));
  // Japanese keeps the English window titles.
  EXPECT_EQ(updateText(5, TextUpdateInformationTitle), QStringLiteral("Sevrin Update Information"));
  EXPECT_EQ(updateText(5, TextLatestInformationTitle), QStringLiteral("Sevrin Latest Information"));
  EXPECT_EQ(updateText(6, TextDownloading), QString::fromUtf8("<b>\u4e0b\u8f7d\u4e2d</b>"));
  // Out of range reads English.
  EXPECT_EQ(updateText(9, TextOk), updateText(0, TextOk));
}

TEST(UpdateText, VersionLabelsEndInABlankOrThePresentationColon) {
  for (int row = 0; row < kUpdateTextRows; ++row)
    for (UpdateText role : {TextCurrentVersion, TextLatestVersion}) {
      const QString label = updateText(row, role);
      ASSERT_FALSE(label.isEmpty());
      EXPECT_EQ(label.back(), row == 6 ? QChar(0xFE30) : QChar(' ')) << row;
      EXPECT_EQ(label.count(QChar(0xFE30)), row == 6 ? 1 : 0) << row;
    }
  EXPECT_EQ(updateText(6, TextCurrentVersion).toUtf8(), QByteArray("\xe7\x9b\xae\xe5\x89\x8d\xe7\x89\x88\xe6\x9c\xac\xef\xb8\xb0"));
}

TEST(UpdateText, FailureTextHasThreeBreaksSixteenBlanksAndTheSiteLink) {
  for (int row = 0; row < kUpdateTextRows; ++row) {
    const QString text = updateText(row, TextDownloadFailed);
    const QString site = QString::fromUtf8(row == 5 ? XQ_BRAND_JA_WEBSITE : XQ_MAKER_WEBSITE);
    const QString link = QStringLiteral("<a href=\"") + site + QStringLiteral("\">") + site + QStringLiteral("</a>");
    ASSERT_TRUE(text.endsWith(QStringLiteral("<br>") + link)) << row;
    const QStringList parts = text.left(text.size() - link.size()).split(QStringLiteral("<br>"));
    ASSERT_EQ(parts.size(), 4) << row;
    EXPECT_TRUE(parts[2].startsWith(QString(16, QChar(' ')))) << row;
    EXPECT_NE(parts[2].at(16), QChar(' ')) << row;
    EXPECT_TRUE(parts[3].isEmpty()) << row;
  }
  EXPECT_TRUE(updateText(0, TextDownloadFailed)
                  .startsWith(QStringLiteral("The update file could not be downloaded.<br>Please try again after "
                                             "waiting a little while.<br>                You can also download it "
                                             "manually from the Sevrin website.<br><a href=")));
  EXPECT_NE(QString::fromUtf8(XQ_MAKER_WEBSITE), QString::fromUtf8(XQ_BRAND_JA_WEBSITE));
}

TEST(UpdateText, HeadlinesEndWithALineBreak) {
  for (int row = 0; row < kUpdateTextRows; ++row)
    for (UpdateText role : {TextSoftwareReleased, TextFirmwareReleased}) {
      EXPECT_TRUE(updateText(row, role).startsWith(QStringLiteral("<font size=+1><b>"))) << row;
      EXPECT_TRUE(updateText(row, role).endsWith(QStringLiteral("</b></font><br>"))) << row;
    }
}

}  // namespace
