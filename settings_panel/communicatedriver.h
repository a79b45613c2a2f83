// The panel's client of the engine's panel pipe: one 8-byte request per
// command, the last reply of every device query, and signals for replies,
// device notices, failed device exchanges and an unreachable pipe.
#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <QString>

// The panel's own command numbers; the wire carries the engine's codes.
enum cmd : int {
  Cmd_None = 0,
  Cmd_DeviceName = 1,
  Cmd_FirmwareVersion = 2,
  Cmd_Input1 = 3,
  Cmd_Input2 = 4,
  Cmd_Input3 = 5,
  Cmd_Input4 = 6,
  Cmd_DirectMonitor1_2 = 7,
  Cmd_DirectMonitor3_4 = 8,
  Cmd_Lineout1_2 = 9,
  Cmd_Lineout3_4 = 10,
  Cmd_ExternalEffect = 11,
  Cmd_MixFader_IN1 = 12,
  Cmd_MixFader_IN2 = 13,
  Cmd_MixFader_Play = 14,
  Cmd_MixFader_Rec = 15,
  Cmd_Input_MonoStereo = 16,
  Cmd_AutoPowerSave = 17,
  Cmd_Loopback = 18,
  Cmd_StereoOutput = 19,
  Cmd_MicInputToHeadphone = 20,
};

class CommunicateDriver : public QObject {
  Q_OBJECT

 public:
  explicit CommunicateDriver(QObject* parent = nullptr);
  ~CommunicateDriver() override;

  // The program's one client (null when none exists).
  static CommunicateDriver* instance();

  // Starts a new session: drops what the socket was doing, what was received
  // and the pending get, then connects asynchronously.
  void connectPipe();
  void sendCommand(cmd command, bool get, quint16 value);
  void sendPacket(const quint8 bytes[8]);

  QString deviceName() const;
  QString firmwareVersion() const;
  int autoPowerSave() const { return store_.autoPowerSave; }
  int directMonitor1_2() const { return store_.directMonitor1_2; }
  int directMonitor3_4() const { return store_.directMonitor3_4; }
  int audioInput1() const { return store_.input[0]; }
  int audioInput2() const { return store_.input[1]; }
  int audioInput3() const { return store_.input[2]; }
  int audioInput4() const { return store_.input[3]; }
  int lineOutput1_2() const { return store_.lineOutput1_2; }
  int lineOutput3_4() const { return store_.lineOutput3_4; }
  int notificationValue() const;
  void resetPending();
  cmd pendingCommand() const { return pendingCmd_; }

 signals:
  void sig_recvData(cmd cmdName);
  void sig_recvError();
  void sig_pipeNotConnect();

 public slots:
  void receiveMessage();
  void socketConnected();
  void socketError(QLocalSocket::LocalSocketError err);

 private:
  struct ReplyStore {
    quint8 deviceModel = 0;
    quint8 firmware[2] = {0, 0};
    quint8 autoPowerSave = 0;
    quint8 directMonitor1_2 = 0;
    quint8 directMonitor3_4 = 0;
    quint8 input[4] = {1, 1, 1, 1};
    quint8 lineOutput1_2 = 0;
    quint8 lineOutput3_4 = 0;
    quint8 information[2] = {0, 0};
  };

  // Takes whole messages off the front of what was received, each with its signal.
  void parseReceived();
  void consume(int n);
  void replyError();

  QLocalSocket* socket_;
  cmd pendingCmd_ = Cmd_None;
  quint8* pendingSlot_;
  int pendingSize_ = 2;
  ReplyStore store_;
  QByteArray received_;
  // Bytes of received_ that were in before the pending get went out: they
  // cannot be its reply.
  int staleBytes_ = 0;
};
