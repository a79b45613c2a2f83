// The panel pipe client on its own, against an in-process server: what it
// sends, what it keeps and which signals it gives for what arrives.
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QSignalSpy>

#include "settings_panel/communicatedriver.h"
#include "settings_panel/machine.h"
#include "tests/settings_panel/panel_test_support.h"

namespace {

// Takes ints so that rows can list values such as 0xC0 or 0xFF without a cast; each is narrowed to
// char, which keeps its low eight bits.
QByteArray bytes(std::initializer_list<int> list) {
  QByteArray out;
  for (int b : list) out.append(char(b));
  return out;
}

}  // namespace

// Each test, and each data row, gets its own session: init() listens, connects a fresh client and
// keeps the server's end in peer_. A test then reads from peer_ what the client sent, or writes to
// it what the engine would answer.
class PanelClientTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    const QString path = machine::panelPipeServerName();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A socket file left by a run that crashed would make listen() fail.
    QLocalServer::removeServer(path);
    QVERIFY(server_.listen(path));
    client_ = std::make_unique<CommunicateDriver>();
    client_->connectPipe();
    QVERIFY(server_.waitForNewConnection(10000));
    peer_ = server_.nextPendingConnection();
    // Also runs the event loop. Tests begin with no get pending, so the bytes they write are
    // matched against their own get and no other.
    QTRY_VERIFY(client_->pendingCommand() == Cmd_None);
  }

  void cleanup() {
    // The client goes before the server, so it never sees its session drop during cleanup.
    client_.reset();
    server_.close();
  }

  void beforeAnyReply() {
    QCOMPARE(client_->deviceName(), QStringLiteral("No Device"));
    QCOMPARE(client_->firmwareVersion(), QStringLiteral(" "));
    QCOMPARE(client_->audioInput1() + client_->audioInput2() + client_->audioInput3() + client_->audioInput4(), 4);
    QCOMPARE(client_->autoPowerSave() + client_->directMonitor1_2() + client_->directMonitor3_4() +
                 client_->lineOutput1_2() + client_->lineOutput3_4(),
             0);
    // Has to come before the call that logs it; the test also fails if the message never appears.
    QTest::ignoreMessage(QtDebugMsg, "Invalid:param.information[0] is not 0x16");
    QCOMPARE(client_->notificationValue(), -1);
  }

  // Eight bytes: direction (0xC0 get, 0x40 set), code, then value, channel and length, each two
  // bytes with the low one first. The value column lands in the length for a get and in the value
  // for a set: PLAY at 64 gives 0x40, 0 in the third and fourth bytes and channel 2 in the fifth.
  void requestsOnTheWire_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("get");
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("get firmware") << int(Cmd_FirmwareVersion) << true << 2 << bytes({0xC0, 1, 0, 0, 0, 0, 2, 0});
    QTest::newRow("get input 3") << int(Cmd_Input3) << true << 1 << bytes({0xC0, 5, 0, 0, 2, 0, 1, 0});
    QTest::newRow("set PLAY 64") << int(Cmd_MixFader_Play) << false << 64 << bytes({0x40, 0x11, 0x40, 0, 2, 0, 0, 0});
    QTest::newRow("set line out 3-4") << int(Cmd_Lineout3_4) << false << 2 << bytes({0x40, 10, 2, 0, 1, 0, 0, 0});
    QTest::newRow("set mic (as given)") << int(Cmd_MicInputToHeadphone) << false << 1
                                        << bytes({0x40, 24, 1, 0, 0, 0, 0, 0});
    QTest::newRow("get of the name") << int(Cmd_DeviceName) << true << 1 << bytes({0xC0, 19, 0, 0, 0, 0, 1, 0});
    // The get flag picks only the first byte; the command picks the layout. So the 1 stays in the
    // length field here, and in the value field in the next row.
    QTest::newRow("set of a get-only command keeps the get layout")
        << int(Cmd_DeviceName) << false << 1 << bytes({0x40, 19, 0, 0, 0, 0, 1, 0});
    QTest::newRow("get of a set-only command keeps the set layout")
        << int(Cmd_Loopback) << true << 1 << bytes({0xC0, 20, 1, 0, 0, 0, 0, 0});
  }

  void requestsOnTheWire() {
    QFETCH(int, command);
    QFETCH(bool, get);
    QFETCH(int, value);
    QFETCH(QByteArray, wire);
    client_->sendCommand(cmd(command), get, quint16(value));
    QByteArray got;
    // Adds up partial reads across polls. The comparison below is exact, so surplus bytes in the
    // same read fail too.
    QTRY_VERIFY((got += peer_->readAll()).size() >= 8);  // the client writes from the event loop
    QCOMPARE(got, wire);
  }

  void repliesAndNotices_data() {
    QTest::addColumn<int>("get");                // 0: none pending
    QTest::addColumn<QList<QByteArray>>("reads");  // what arrives, one write each
    // A 0 stands for bytes that belonged to no get.
    QTest::addColumn<QList<int>>("signals_");      // sig_recvData arguments, -1 for sig_recvError
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<int>("notice");
    using L = QList<QByteArray>;
    // Both bytes are plain numbers and the second is padded to two digits: 5 reads "05", 23 reads
    // "23".
    QTest::newRow("firmware 1.05") << int(Cmd_FirmwareVersion) << L{bytes({1, 5})} << QList<int>{Cmd_FirmwareVersion}
                                   << "1.05" << -1;
    QTest::newRow("firmware 1.23") << int(Cmd_FirmwareVersion) << L{bytes({1, 23})} << QList<int>{Cmd_FirmwareVersion}
                                   << "1.23" << -1;
    QTest::newRow("firmware 12.00") << int(Cmd_FirmwareVersion) << L{bytes({12, 0})}
                                    << QList<int>{Cmd_FirmwareVersion} << "12.00" << -1;
    // The first byte alone gives no signal; the one signal comes when the second completes the
    // reply.
    QTest::newRow("split firmware") << int(Cmd_FirmwareVersion) << L{bytes({1}), bytes({5})}
                                    << QList<int>{Cmd_FirmwareVersion} << "1.05" << -1;
    QTest::newRow("present") << 0 << L{bytes({0x16, 0x80})} << QList<int>{0} << " " << 128;
    QTest::newRow("absent") << 0 << L{bytes({0x16, 0x7F})} << QList<int>{0} << " " << 127;
    QTest::newRow("split notice") << 0 << L{bytes({0x16}), bytes({0x80})} << QList<int>{0} << " " << 128;
    QTest::newRow("unknown first byte") << 0 << L{bytes({0x42})} << QList<int>{0} << " " << -1;
    // 0x16 is taken as the start of a notice even with a get pending, and the get stays pending
    // for the 1, 5 behind it.
    QTest::newRow("notice while a get is out, then its reply")
        << int(Cmd_FirmwareVersion) << L{bytes({0x16, 0x80, 1, 5})} << QList<int>{0, Cmd_FirmwareVersion} << "1.05"
        << 128;
    QTest::newRow("reply then notice in one read")
        << int(Cmd_FirmwareVersion) << L{bytes({1, 5, 0x16, 0x7F})} << QList<int>{Cmd_FirmwareVersion, 0} << "1.05"
        << 127;
    // 0xFF gives the -1 and drops the get, so the late 1 and 5 are each an unknown first byte: two
    // zeros, and the firmware text stays " ".
    QTest::newRow("error byte ends the get") << int(Cmd_FirmwareVersion) << L{bytes({0xFF}), bytes({1, 5})}
                                             << QList<int>{-1, 0, 0} << " " << -1;
  }

  void repliesAndNotices() {
    QFETCH(int, get);
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QList<int>, signals_);
    QFETCH(QString, firmware);
    QFETCH(int, notice);
    QList<int> seen;
    connect(client_.get(), &CommunicateDriver::sig_recvData, this, [&](cmd c) { seen << int(c); });
    connect(client_.get(), &CommunicateDriver::sig_recvError, this, [&] { seen << -1; });
    // The last argument is the reply length the client waits for: two bytes for the firmware, one
    // for the rest.
    if (get) client_->sendCommand(cmd(get), true, get == Cmd_FirmwareVersion ? 2 : 1);
    for (const QByteArray& r : reads) {
      peer_->write(r);
      peer_->flush();
      QTest::qWait(50);  // lets each write arrive apart (a split is still joined if they meet)
    }
    QTRY_COMPARE(seen, signals_);
    QCOMPARE(client_->firmwareVersion(), firmware);
    if (notice < 0) QTest::ignoreMessage(QtDebugMsg, "Invalid:param.information[0] is not 0x16");
    QCOMPARE(client_->notificationValue(), notice);
  }

  void modelNames() {
    const struct {
      int model;
      // 0 follows 2, so the name must change back from the Wren's, not merely keep its starting
      // text.
      const char* name;
    } cases[] = {{1, "Sevrin XQ-Lark"}, {2, "Sevrin XQ-Wren"}, {0, "No Device"}, {3, "No Device"}};
    for (const auto& c : cases) {
      client_->sendCommand(Cmd_DeviceName, true, 1);
      peer_->write(bytes({c.model}));
      peer_->flush();
      QTRY_COMPARE(client_->deviceName(), QLatin1String(c.name));
      // Leaves no get pending for the next round.
      client_->resetPending();
    }
  }

  void getWhileNotConnectedSetsThePendingGet() {
    client_->connectPipe();  // drops the session and starts another
    server_.close();
    // Never told to connect, so its get has no session to go out on.
    CommunicateDriver lone;
    QTest::ignoreMessage(QtDebugMsg, "Not Connected");
    lone.sendCommand(Cmd_Input2, true, 1);
    // The get counts as pending although it was not sent.
    QCOMPARE(lone.pendingCommand(), Cmd_Input2);
  }

 private:
  QLocalServer server_;
  // Owned by server_, which made it; replaced on each init().
  QLocalSocket* peer_ = nullptr;
  std::unique_ptr<CommunicateDriver> client_;
};

PANEL_TEST_MAIN(PanelClientTest)
#include "panel_client_test.moc"
