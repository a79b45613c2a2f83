// The controller's checks in process, without network: the update
// information goes straight to saveInformation.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QSettings>
#include <QWindow>

#include "settings_panel/update/update_settings.h"
#include "settings_panel/update/update_software.h"
#include "tests/settings_panel/update/update_test_support.h"

namespace {

// An endpoint without a host: the tests hand the information over themselves, and a download
// started from it is refused.
UpdateEndpoint noNetwork() { return UpdateEndpoint(); }

// A line break inside a paragraph can be held as U+2028; mapping it to a newline lets the expected
// texts be written with \n.
QString plain(const InformationBox& box) {
  return box.textMessage->toPlainText().replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
}

class UpdateChecks : public ::testing::Test {
 protected:
  // A version or message stored by an earlier test would keep a box from opening in the next one,
  // so the stored choices are removed first.
  void SetUp() override {
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Sevrin"), QStringLiteral("XQ VIRTUAL MIXER"))
        .remove(QStringLiteral("Update"));
  }
  // The language test changes the default locale of the whole process, and the other tests compare
  // English texts.
  void TearDown() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
};

// One offer and what must follow from it. The numbers are QJsonValue so that a row can also hold
// strings. In these tests state is 0 while the software box waits for an answer, 1 while the
// firmware box does, 2 when the software check is settled and a firmware check may follow, and 3
// when that is settled too.
struct SoftwareRow {
  QJsonValue major, minor;
  const char* stored;
  bool box;
  int state;
  bool available;
  const char* latest;
};

TEST_F(UpdateChecks, SoftwareOffersAgainstTheCurrentVersionAndTheStoredChoice) {
  // The running version is 2.13. An offer opens the box if it is newer than both that and the
  // stored version. With 2.14 stored, an offer of 2.14 opens none but still counts as available,
  // while 2.15 opens the box again. With 2.123 stored, 2.14 is not shown, because the minors
  // compare as 14 and 123. An offer that is not newer than 2.13 leaves latestSoftware empty.
  const SoftwareRow rows[] = {
      {2, 13, "", false, 2, false, ""},         // the same version
      {2, 14, "", true, 0, false, "2.14"},      // newer minor
      {2, 5, "", false, 2, false, ""},          // 2.05 is older
      {3, 0, "", true, 0, false, "3.00"},       // newer major
      {10, 0, "", true, 0, false, "10.00"},     // a two-digit major is read whole
      {2, 123, "", true, 0, false, "2.123"},    // a three-digit minor counts whole
      {"2", "14", "", false, 2, false, ""},     // strings are not numbers
      {2, 14, "2.14", false, 2, true, "2.14"},  // declined before: not shown again
      {2, 15, "2.14", true, 0, false, "2.15"},
      {3, 0, "2.14", true, 0, false, "3.00"},
      {2, 14, "2.123", false, 2, true, "2.14"},
      {2, 1e30, "", false, 2, false, ""},       // a huge number is no number
  };
  for (const SoftwareRow& row : rows) {
    SCOPED_TRACE(QJsonDocument(QJsonArray{row.major, row.minor}).toJson(QJsonDocument::Compact).toStdString() +
                 " stored " + row.stored);
    // Stored before the controller is built, so the row holds whether the setting is read at
    // construction or during the check.
    setSoftDialogSetting(QString::fromLatin1(row.stored));
    UpdateSoftware update(noNetwork());
    QJsonObject version{{"windows_software_version_major", row.major}, {"windows_software_version_minor", row.minor}};
    update.saveInformation(QString::fromUtf8(QJsonDocument(QJsonObject{{"XQ-Lark_XQ-Wren_version1", version}}).toJson()));
    EXPECT_EQ(update.softwareBox.isVisible(), row.box);
    EXPECT_EQ(update.updateState, row.state);
    EXPECT_EQ(update.isUpdateAvailable(), row.available);
    EXPECT_EQ(update.latestSoftware, QString::fromLatin1(row.latest));
  }
}

TEST_F(UpdateChecks, SoftwareBoxNamesBothVersionsUnderAnEmptyLine) {
  UpdateSoftware update(noNetwork());
  update.saveInformation(QString::fromUtf8(softwareOffer(2, 14).document()));
  ASSERT_TRUE(update.softwareBox.isVisible());
  // The doubled newline is part of the comparison: the blank line between the sentence and the
  // versions must be there.
  EXPECT_EQ(plain(update.softwareBox),
            QStringLiteral("The newest version of the Settings Panel has been released.\n\n"
                           "Current Version: 2.13\nLatest Version: 2.14"));
  EXPECT_EQ(update.softwareBox.windowTitle(), QStringLiteral("Sevrin Update Information"));
  EXPECT_EQ(update.softwareBox.okButton->text(), QStringLiteral("Update now"));
  EXPECT_EQ(update.softwareBox.noButton->text(), QStringLiteral("Update later"));
}

// device and firmware are what the connected unit reports, stored is the firmware version declined
// earlier, and the last three fields are expected after checkFirmware.
struct FirmwareRow {
  const char* device;
  const char* firmware;
  int offeredMajor, offeredMinor;
  const char* stored;
  bool box;
  int state;
  const char* latest;
};

TEST_F(UpdateChecks, FirmwareOffersForTheConnectedModel) {
  // With 1.03 stored, the offer of 1.03 opens no box but stays known as the latest; with 1.02
  // stored it is newer and opens one. The 9.99 row guards the comparison by number, since as text
  // 10.00 would sort before 9.99. State 3 means the check reached a result; state 2 means the
  // device or its version could not be used yet, so a later call can still decide.
  const FirmwareRow rows[] = {
      {"Sevrin XQ-Lark", "1.02", 1, 3, "", true, 1, "1.03"},
      {"Sevrin XQ-Lark", "1.03", 1, 3, "", false, 3, ""},
      {"Sevrin XQ-Lark", "1.02", 1, 3, "1.03", false, 3, "1.03"},  // declined before
      {"Sevrin XQ-Lark", "1.02", 1, 3, "1.02", true, 1, "1.03"},
      {"Sevrin XQ-Lark", "9.99", 10, 0, "", true, 1, "10.00"},
      {"Sevrin XQ-Wren", "1.02", 1, 3, "", false, 3, ""},  // the file names no XQ-Wren firmware
      {"No Device", "1.02", 1, 3, "", false, 2, ""},       // waits for a device
      {"Sevrin XQ-Lark", " ", 1, 3, "", false, 2, ""},     // waits for the device's version
      {"Sevrin XQ-Lark", "x.02", 1, 3, "", false, 2, ""},
  };
  for (const FirmwareRow& row : rows) {
    SCOPED_TRACE(std::string(row.device) + " '" + row.firmware + "' stored " + row.stored);
    setFirmDialogSetting(QString::fromLatin1(row.stored));
    UpdateSoftware update(noNetwork());
    // Offering the running version 2.13 settles the software check without a box, which leaves the
    // state at 2 as the firmware check needs.
    Offer offer = softwareOffer(2, 13);
    addFirmware(offer, QStringLiteral("XQ-Lark"), row.offeredMajor, row.offeredMinor);
    update.saveInformation(QString::fromUtf8(offer.document()));
    ASSERT_EQ(update.updateState, 2);
    update.checkFirmware(QString::fromLatin1(row.device), QString::fromLatin1(row.firmware));
    EXPECT_EQ(update.firmwareBox.isVisible(), row.box);
    EXPECT_EQ(update.updateState, row.state);
    EXPECT_EQ(update.latestFirmware, QString::fromLatin1(row.latest));
    // Of these rows only the declined one is available: it ended in state 3 with a latest version.
    // Where the box is open the state is 1, and in the others latest is empty.
    EXPECT_EQ(update.isUpdateAvailable(), row.state >= 2 && *row.latest);
  }
}

TEST_F(UpdateChecks, FirmwareBoxComesOncePerSoftwareCheckAndNeverOverTheSoftwareBox) {
  UpdateSoftware update(noNetwork());
  // Both updates are on offer here, so the two boxes compete and their order can be seen.
  Offer offer = softwareOffer(2, 14);
  addFirmware(offer, QStringLiteral("XQ-Lark"), 1, 3);
  update.saveInformation(QString::fromUtf8(offer.document()));
  ASSERT_TRUE(update.softwareBox.isVisible());
  update.checkFirmware(QStringLiteral("Sevrin XQ-Lark"), QStringLiteral("1.02"));
  EXPECT_FALSE(update.firmwareBox.isVisible());  // the software box is still open

  // Declining moves the state from 0 to 2, and only then does the same checkFirmware call open its
  // box.
  update.softwareBox.noButton->click();  // "Update later"
  EXPECT_EQ(update.updateState, 2);
  EXPECT_TRUE(update.isUpdateAvailable());
  update.checkFirmware(QStringLiteral("Sevrin XQ-Lark"), QStringLiteral("1.02"));
  ASSERT_TRUE(update.firmwareBox.isVisible());
  EXPECT_EQ(plain(update.firmwareBox),
            QStringLiteral("The newest version of the unit firmware has been released.\n\n"
                           "Current Version: 1.02\nLatest Version: 1.03"));
  EXPECT_FALSE(update.isUpdateAvailable());  // a box is open

  // The check box has to be set before the click, because the answer is what stores the version.
  update.firmwareBox.dontShowCheckBox->setChecked(true);
  update.firmwareBox.noButton->click();
  EXPECT_EQ(update.updateState, 3);
  EXPECT_EQ(firmDialogSetting(), QStringLiteral("1.03"));
  // The state is 3 now, so a repeated report from the device opens nothing more.
  update.checkFirmware(QStringLiteral("Sevrin XQ-Lark"), QStringLiteral("1.02"));
  EXPECT_FALSE(update.firmwareBox.isVisible());
  EXPECT_EQ(softDialogSetting(), QString());  // its check box was left clear
}

TEST_F(UpdateChecks, ClosingAVersionBoxByItsTitleBarDeclinesIt) {
  UpdateSoftware update(noNetwork());
  Offer offer = softwareOffer(2, 14);
  addFirmware(offer, QStringLiteral("XQ-Lark"), 1, 3);
  update.saveInformation(QString::fromUtf8(offer.document()));
  update.softwareBox.dontShowCheckBox->setChecked(true);
  // A widget has a window handle only once its native window exists, and the next line closes the
  // box through that handle instead of calling the widget's own close().
  ASSERT_TRUE(update.softwareBox.windowHandle());
  update.softwareBox.windowHandle()->close();  // as the window system does
  settle();
  EXPECT_FALSE(update.softwareBox.isVisible());
  EXPECT_EQ(update.updateState, 2);
  // The check box was set, so closing by the title bar stores the version just as "Update later"
  // would. The firmware box below is closed with its check box clear and stores nothing.
  EXPECT_EQ(softDialogSetting(), QStringLiteral("2.14"));
  update.checkFirmware(QStringLiteral("Sevrin XQ-Lark"), QStringLiteral("1.02"));
  ASSERT_TRUE(update.firmwareBox.isVisible());
  update.firmwareBox.windowHandle()->close();
  settle();
  EXPECT_EQ(update.updateState, 3);
  EXPECT_EQ(firmDialogSetting(), QString());
}

// The texts are an empty object, text that does not parse, an array at the top, a number where the
// version object belongs, and no text at all. Each must end like a check without news: state 2, no
// box and no error.
TEST_F(UpdateChecks, EmptyOrBrokenInformationOffersNothing) {
  for (const char* text : {"{}", "not json", "[1,2]", "{\"XQ-Lark_XQ-Wren_version1\": 7}", ""}) {
    SCOPED_TRACE(text);
    UpdateSoftware update(noNetwork());
    update.saveInformation(QString::fromUtf8(text));
    EXPECT_FALSE(update.softwareBox.isVisible());
    EXPECT_FALSE(update.informationBox.isVisible());
    EXPECT_EQ(update.updateState, 2);
    update.checkFirmware(QStringLiteral("Sevrin XQ-Lark"), QStringLiteral("1.02"));
    // The state stays at 2 and does not go on to 3, since without information there was nothing to
    // compare the device with.
    EXPECT_EQ(update.updateState, 2);  // no information: the firmware check stops
    EXPECT_FALSE(update.isUpdateAvailable());
  }
}

struct LanguageRow {
  QLocale::Language language;
  const char* title;
  const char* updateNow;
  const char* message;  // the entry the file has for that language, or the English one
  const char* url;
};

TEST_F(UpdateChecks, LanguageChoosesTextsMessageAndAddress) {
  // Window texts, message and address fall back to English independently. French has its own texts
  // and message but takes the English address; German and Chinese have texts but no message in the
  // file; Korean has a message but shows English texts.
  const LanguageRow rows[] = {
      {QLocale::Japanese, "Sevrin Update Information", "\u4eca\u3059\u3050\u30a2\u30c3\u30d7\u30c7\u30fc\u30c8\u3059\u308b",
       "ja message", "https://x.example/ja.exe"},
      {QLocale::French, "Informations de mise \u00e0 jour Sevrin", "Mettre \u00e0 jour", "fr message",
       "https://x.example/en.exe"},
      {QLocale::German, "Sevrin Update-Information", "Update jetzt", "en message", "https://x.example/en.exe"},
      {QLocale::Chinese, "\u8d5b\u7ef4\u6797\u66f4\u65b0\u4fe1\u606f", "\u73b0\u5728\u66f4\u65b0", "en message",
       "https://x.example/en.exe"},
      {QLocale::Korean, "Sevrin Update Information", "Update now", "ko message", "https://x.example/en.exe"},
  };
  for (const LanguageRow& row : rows) {
    SCOPED_TRACE(QLocale::languageToString(row.language).toStdString());
    // The locale is set before the controller is built, so texts chosen in its constructor follow
    // the row as well.
    QLocale::setDefault(QLocale(row.language));
    UpdateSoftware update(noNetwork());
    ErrorBoxWatcher errors(update);  // the download itself is refused: no host
    Offer offer = softwareOffer(3, 0);
    offer.version.insert("windows_software_url_en", "https://x.example/en.exe");
    offer.version.insert("windows_software_url_ja", "https://x.example/ja.exe");
    // Two different digests of the right length, so the value that arrives tells which language it
    // was taken from.
    offer.version.insert("windows_software_sha256_en", QString(64, 'e'));
    offer.version.insert("windows_software_sha256_ja", QString(64, 'a'));
    offer.version.insert("messages", QJsonObject{{"English", "en message"},
                                                 {"Japanese", "ja message"},
                                                 {"French", "fr message"},
                                                 {"Korean", "ko message"}});
    update.saveInformation(QString::fromUtf8(offer.document()));
    ASSERT_TRUE(update.informationBox.isVisible());
    EXPECT_EQ(update.informationBox.textMessage->toPlainText().trimmed(), QString::fromUtf8(row.message));
    // Checked both ways: the 11pt style must be there for Japanese and absent for the other
    // languages.
    EXPECT_EQ(update.informationBox.textMessage->styleSheet().contains("11pt"), row.language == QLocale::Japanese);
    ASSERT_TRUE(update.softwareBox.isVisible());
    EXPECT_EQ(update.softwareBox.windowTitle(), QString::fromUtf8(row.title));
    EXPECT_EQ(update.softwareBox.okButton->text(), QString::fromUtf8(row.updateNow));
    QString asked, digest;
    // Connected without a context object, so the lambda runs directly where the signal is emitted,
    // and asked and digest are filled by the time click() returns.
    QObject::connect(&update, &UpdateSoftware::readiedDownloadFile, [&](QString url, QString sha256) {
      asked = url;
      digest = sha256;
    });
    update.softwareBox.okButton->click();
    EXPECT_EQ(asked, QString::fromUtf8(row.url));
    EXPECT_EQ(digest, QString(64, row.language == QLocale::Japanese ? 'a' : 'e'));  // beside its address
    // The refusal comes back later than the click, so the test waits for the error box; without a
    // wait it could also outlive this controller.
    EXPECT_TRUE(waitUntil([&] { return errors.shown() == 1; }));
  }
}

TEST_F(UpdateChecks, InformationBoxComesFirstAndIsRememberedWhenAsked) {
  UpdateSoftware update(noNetwork());
  QStringList shown;
  // Notes the name of each watched box at its Show event, which gives the order and not just the
  // final visibility. It returns false so that the box still handles the event itself. It
  // overrides a virtual function and adds no signals, so it needs no Q_OBJECT.
  struct ShowRecorder : QObject {
    QStringList* shown;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Show) shown->append(watched->objectName());
      return false;
    }
  } recorder;
  // The filter and names must be in place before saveInformation, which shows both boxes before it
  // returns.
  recorder.shown = &shown;
  update.informationBox.setObjectName("information");
  update.softwareBox.setObjectName("software");
  update.informationBox.installEventFilter(&recorder);
  update.softwareBox.installEventFilter(&recorder);
  Offer offer = softwareOffer(2, 14);
  offer.version.insert("messages", QJsonObject{{"English", "<b>News</b>"}});
  update.saveInformation(QString::fromUtf8(offer.document()));
  EXPECT_EQ(shown, (QStringList{"information", "software"}));
  // Both boxes are up at once, and application modality makes the user answer this one before
  // reaching the software box.
  EXPECT_EQ(update.informationBox.windowModality(), Qt::ApplicationModal);
  EXPECT_FALSE(update.informationBox.noButton->isVisible());
  EXPECT_EQ(update.informationBox.windowTitle(), QStringLiteral("Sevrin Latest Information"));

  update.informationBox.dontShowCheckBox->setChecked(true);
  update.informationBox.okButton->click();
  EXPECT_FALSE(update.informationBox.isVisible());
  // The message is stored as it stands in the file, tags included, and not as the text shown.
  EXPECT_EQ(infoDialogSetting(), QStringLiteral("<b>News</b>"));

  // A second controller stands for the next start of the program: it shares nothing with the first
  // but the stored settings.
  UpdateSoftware again(noNetwork());
  again.saveInformation(QString::fromUtf8(offer.document()));
  EXPECT_FALSE(again.informationBox.isVisible());  // the same message is not shown again
  EXPECT_TRUE(again.softwareBox.isVisible());
}

TEST_F(UpdateChecks, CloseDialogsClosesEveryBox) {
  UpdateSoftware update(noNetwork());
  Offer offer = softwareOffer(2, 14);
  offer.version.insert("messages", QJsonObject{{"English", "news"}});
  update.saveInformation(QString::fromUtf8(offer.document()));
  ASSERT_TRUE(update.softwareBox.isVisible());
  // Unlike closing a box by its title bar, which declines the offer and gives state 2, this leaves
  // the state at 0.
  update.closeDialogs();
  EXPECT_FALSE(update.softwareBox.isVisible());
  EXPECT_FALSE(update.informationBox.isVisible());
  EXPECT_EQ(update.updateState, 0);  // closing is no answer
}

}  // namespace
