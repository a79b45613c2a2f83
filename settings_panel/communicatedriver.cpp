/*
 * Turns panel commands into 8-byte requests on a local socket and sorts the returning byte stream
 * into replies, notices and errors. A get records which command is pending, where its reply goes
 * and how long it is; the parser stores the bytes there and then signals the window, which reads
 * them through the accessors. A set records nothing. Replies carry no command number, so one get
 * can be pending at a time and the next should wait for the reply or error of the last. Bytes left
 * over from before a get are counted, so that they are not taken for its reply.
 */
#include "settings_panel/communicatedriver.h"

#include <QDataStream>
#include <QDebug>

#include "common/sp_cmd.h"
#include "settings_panel/machine.h"

namespace {

// Set by the constructor and cleared by the destructor. The pointer does not own the client.
CommunicateDriver* g_instance = nullptr;

constexpr quint8 kErrorByte = 0xFF;

// How each panel command travels; a code of 0 means the command has no such form.
struct Wire {
  // For a get, getCode goes out as the request's command; the direction is a separate field.
  quint8 getCode;
  quint8 setCode;
  // Tells apart commands that share a code: Cmd_Input1 to Cmd_Input4 use the same pair of codes
  // with channels 0 to 3.
  quint16 channel;
  const char* getLog;
  // A printf format that takes one integer, the low byte of the value. It must be present wherever
  // setCode is not 0, as getLog must be where getCode is not 0.
  const char* setLog;
};

// Indexed directly by the cmd value, so the rows must stay in the order of that enum.
const Wire kWire[] = {
    /* Cmd_None */ {0, 0, 0, nullptr, nullptr},
    /* Cmd_DeviceName */ {GET_DEVICE_NAME, 0, 0, "GET:Cmd_DeviceName", nullptr},
    /* Cmd_FirmwareVersion */ {GET_FW_VERSION, 0, 0, "GET:Cmd_FirmwareVersion", nullptr},
    /* Cmd_Input1 */ {GET_AUDIO_INPUT_ON, SET_AUDIO_INPUT_ON, 0, "GET:Cmd_Input1", "Cmd_Input1(0:0FF 1:ON),%d"},
    /* Cmd_Input2 */ {GET_AUDIO_INPUT_ON, SET_AUDIO_INPUT_ON, 1, "GET:Cmd_Input2", "Cmd_Input2(0:0FF 1:ON),%d"},
    /* Cmd_Input3 */ {GET_AUDIO_INPUT_ON, SET_AUDIO_INPUT_ON, 2, "GET:Cmd_Input3", "Cmd_Input3(0:0FF 1:ON),%d"},
    /* Cmd_Input4 */ {GET_AUDIO_INPUT_ON, SET_AUDIO_INPUT_ON, 3, "GET:Cmd_Input4", "Cmd_Input4(0:0FF 1:ON),%d"},
    /* Cmd_DirectMonitor1_2 */
    {GET_DIRECT_MONITOR_ON, SET_DIRECT_MONITOR_ON, SP_INPUT1_2, "GET:Cmd_DirectMonitor1_2",
     "Cmd_DirectMonitor1_2(0:Mono 1:Stereo):%d"},
    /* Cmd_DirectMonitor3_4 */
    {GET_DIRECT_MONITOR_ON, SET_DIRECT_MONITOR_ON, SP_INPUT3_4, "GET:Cmd_DirectMonitor3_4",
     "Cmd_DirectMonitor3_4(0:Mono 1:Stereo):%d"},
    /* Cmd_Lineout1_2 */
    {GET_LINEOUT, SET_LINEOUT, SP_LINEOUT1_2, "GET:Cmd_Lineout1_2", "Cmd_Lineout1_2(0:Mon 1:Com1-2 2:Com3-4):%d"},
    /* Cmd_Lineout3_4 */
    {GET_LINEOUT, SET_LINEOUT, SP_LINEOUT3_4, "GET:Cmd_Lineout3_4", "Cmd_Lineout3_4(0:Mon 1:Com1-2 2:Com3-4):%d"},
    /* Cmd_ExternalEffect */ {0, SET_ASIO_EFFECT_ON, 0, nullptr, "Cmd_ExternalEffect(0:OFF 1:ON):%d"},
    /* Cmd_MixFader_IN1 */ {0, SET_MIX_FADER, SP_FADER_IN1, nullptr, "Cmd_MixFader_IN1:%d"},
    /* Cmd_MixFader_IN2 */ {0, SET_MIX_FADER, SP_FADER_IN2, nullptr, "Cmd_MixFader_IN2:%d"},
    /* Cmd_MixFader_Play */ {0, SET_MIX_FADER, SP_FADER_PLAY, nullptr, "Cmd_MixFader_Play:%d"},
    /* Cmd_MixFader_Rec */ {0, SET_MIX_FADER, SP_FADER_REC, nullptr, "Cmd_MixFader_Rec:%d"},
    /* Cmd_Input_MonoStereo */ {0, SET_MONO_STEREO, 0, nullptr, "Cmd_Input_MonoStereo(0:Mono 1:Stereo):%d"},
    /* Cmd_AutoPowerSave */
    {GET_AUTO_POWER_SAVE_ON, SET_AUTO_POWER_SAVE_ON, 0, "GET:Cmd_AutoPowerSave", "Cmd_AutoPowerSave(0:0FF 1:ON),%d"},
    /* Cmd_Loopback */ {0, SET_LOOP_BACK, 0, nullptr, "Cmd_Loopback(0:OFF 1:ON):%d"},
    /* Cmd_StereoOutput */ {0, STEREO_OUTPUT, 0, nullptr, "Cmd_StereoOutput(0:OFF 1:ON):%d"},
    /* Cmd_MicInputToHeadphone */ {0, MIC_OUTPUT, 0, nullptr, "Cmd_MicInputToHeadphone(0:OFF 1:ON):%d"},
};
// Catches a row added or dropped, but not two rows swapped: it compares the count only.
static_assert(sizeof(kWire) / sizeof(kWire[0]) == Cmd_MicInputToHeadphone + 1);

}  // namespace

// The initial slot is the notice buffer, the same place resetPending() points to, so the slot is
// never null.
CommunicateDriver::CommunicateDriver(QObject* parent)
    : QObject(parent), socket_(new QLocalSocket(this)), pendingSlot_(store_.information) {
  qDebug() << "Create Communication Driver Instanse";
  connect(socket_, &QLocalSocket::connected, this, &CommunicateDriver::socketConnected);
  connect(socket_, &QLocalSocket::errorOccurred, this, &CommunicateDriver::socketError);
  connect(socket_, &QLocalSocket::readyRead, this, &CommunicateDriver::receiveMessage);
  g_instance = this;
}

CommunicateDriver::~CommunicateDriver() {
  qDebug() << "Delete socket...";
  // Deleting a connected socket can still emit signals. Cutting the connections first keeps them
  // from reaching this object while it is being destroyed.
  socket_->disconnect(this);
  delete socket_;
  if (g_instance == this) g_instance = nullptr;
}

CommunicateDriver* CommunicateDriver::instance() { return g_instance; }

// The old session's bytes and pending get are dropped before connecting. Otherwise the tail of an
// old reply could be joined to the first reply of the new session.
void CommunicateDriver::connectPipe() {
  socket_->abort();
  received_.clear();
  staleBytes_ = 0;
  resetPending();
  socket_->connectToServer(machine::panelPipeServerName(), QIODevice::ReadWrite);
}

// Sends one command, as a get or a set. Values outside the table, Cmd_None included, are ignored.
// A command without a set code takes the get branch whatever the flag says. The pending fields are
// filled in before the packet goes out, so they are ready when the reply arrives.
void CommunicateDriver::sendCommand(cmd command, bool get, quint16 value) {
  if (command <= Cmd_None || command > Cmd_MicInputToHeadphone) return;
  const Wire& w = kWire[command];
  SP_CMD request{};
  request.direction = get ? SP_DIRECTION_GET : SP_DIRECTION_SET;
  request.channel = w.channel;
  if ((get && w.getCode) || !w.setCode) {
    request.command = w.getCode;
    // In a get the argument travels as the length, in a set as the value. The number of reply
    // bytes the parser waits for does not come from it but from pendingSize_.
    request.length = value;
    pendingCmd_ = command;
    switch (command) {
      case Cmd_DeviceName: pendingSlot_ = &store_.deviceModel; break;
      case Cmd_FirmwareVersion: pendingSlot_ = store_.firmware; break;
      case Cmd_Input1: case Cmd_Input2: case Cmd_Input3: case Cmd_Input4:
        // The four inputs are consecutive in the enum, so the difference is the array index:
        // Cmd_Input3 is 5, less 3 gives input[2].
        pendingSlot_ = &store_.input[command - Cmd_Input1];
        break;
      case Cmd_DirectMonitor1_2: pendingSlot_ = &store_.directMonitor1_2; break;
      case Cmd_DirectMonitor3_4: pendingSlot_ = &store_.directMonitor3_4; break;
      case Cmd_Lineout1_2: pendingSlot_ = &store_.lineOutput1_2; break;
      case Cmd_Lineout3_4: pendingSlot_ = &store_.lineOutput3_4; break;
      // Of the commands that have a get code, only Cmd_AutoPowerSave is left for this case. A new
      // query needs its own case, or its reply would overwrite the power-save value.
      default: pendingSlot_ = &store_.autoPowerSave; break;
    }
    pendingSize_ = command == Cmd_FirmwareVersion ? 2 : 1;
    // Whatever is still unread now came before this request. With one byte left over, the count is
    // 1, and the reply is looked for only after that byte has been consumed.
    staleBytes_ = received_.size();
    qDebug().noquote() << w.getLog;
  } else {
    request.command = w.setCode;
    request.value = value;
    // Only the log line is cut to the low byte; the request keeps all 16 bits. A value of 300 is
    // sent as 300 but logged as 44.
    qDebug().noquote() << QString::asprintf(w.setLog, value & 0xFF);
  }
  quint8 bytes[SP_CMD_SIZE];
  sp_cmd_encode(request, bytes);
  sendPacket(bytes);
}

// Writes the eight bytes as they are. Without a valid socket the packet is dropped, not queued, so
// the caller must send it again after a reconnect.
void CommunicateDriver::sendPacket(const quint8 bytes[8]) {
  if (!socket_->isValid()) {
    qDebug() << "Not Connected";
    return;
  }
  qDebug() << socket_->serverName();
  QByteArray packet;
  QDataStream out(&packet, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_5_4);  // stream version 16
  // A qint8 is streamed as one byte with no length or type in front, so the packet stays exactly 8
  // bytes long. Streaming a QByteArray would add a length prefix.
  for (int i = 0; i < 8; ++i) out << static_cast<qint8>(bytes[i]);
  socket_->write(packet);
  qDebug() << "=Send Data=";
}

QString CommunicateDriver::deviceName() const {
  switch (store_.deviceModel) {
    case SP_DEVICE_LARK: return QStringLiteral("Sevrin XQ-Lark");
    case SP_DEVICE_WREN: return QStringLiteral("Sevrin XQ-Wren");
    default: return QStringLiteral("No Device");
  }
}

// The minor number is padded to two digits: bytes 1 and 5 give "1.05". A major number of 0, which
// is also the value before any reply, gives a single space.
QString CommunicateDriver::firmwareVersion() const {
  if (store_.firmware[0] == 0) return QStringLiteral(" ");
  return QStringLiteral("%1.%2").arg(store_.firmware[0], 1, 10, QLatin1Char(' ')).arg(store_.firmware[1], 2, 10,
                                                                                         QLatin1Char('0'));
}

// Returns the second byte of the last notice, or -1 if the buffer does not start with 16. A notice
// 16 80 gives 128.
int CommunicateDriver::notificationValue() const {
  if (store_.information[0] != USB_CONNECT_OR_NOT) {
    qDebug() << "Invalid:param.information[0] is not 0x16";
    return -1;
  }
  return store_.information[1];
}

// Back to the state with no get pending: what arrives next is treated as a notice or an
// unsolicited message.
void CommunicateDriver::resetPending() {
  pendingCmd_ = Cmd_None;
  pendingSlot_ = store_.information;
  pendingSize_ = 2;
  staleBytes_ = 0;
}

// A read may bring part of a message or several at once, so the bytes are appended to what is
// waiting and the parser finds the boundaries.
void CommunicateDriver::receiveMessage() {
  const QByteArray in = socket_->readAll();
  if (in.isEmpty()) return;
  for (char c : in) qDebug().noquote() << QString::asprintf("Receive Data:%02x", quint8(c));
  received_.append(in);
  parseReceived();
}

// Messages are told apart by their start: 16 80 and 16 7F are device notices
// whatever get is pending, FF reports a failed device exchange, and anything
// else is the pending get's reply (or, with none pending, an unsolicited
// message for the notice buffer). A message not yet complete waits for the
// next read.
void CommunicateDriver::parseReceived() {
  while (!received_.isEmpty()) {
    const quint8 first = quint8(received_[0]);
    if (first == kErrorByte) {
      // In each branch the bytes are consumed before the signal goes out. A slot may send the next
      // get at once, and sendCommand() then counts only the bytes that are really left.
      consume(1);
      replyError();
      continue;
    }
    if (first == USB_CONNECT_OR_NOT) {
      // A lone 16 cannot be judged yet: the next byte decides whether it is a device notice.
      if (received_.size() < 2) return;
      const quint8 second = quint8(received_[1]);
      if (second == SP_NOTICE_DEVICE_PRESENT || second == SP_NOTICE_DEVICE_ABSENT) {
        store_.information[0] = first;
        store_.information[1] = second;
        consume(2);
        emit sig_recvData(Cmd_None);
        continue;
      }
    }
    if (pendingCmd_ == Cmd_None || staleBytes_ > 0) {
      // Nothing asked for it: a malformed notice or a stray byte. It lands in
      // the notice buffer, where its value means no page change.
      const bool pair = first == USB_CONNECT_OR_NOT && quint8(received_[1]) != kErrorByte;
      store_.information[0] = first;
      store_.information[1] = pair ? quint8(received_[1]) : 0;
      consume(pair ? 2 : 1);
      emit sig_recvData(Cmd_None);
      continue;
    }
    if (received_.size() < pendingSize_) return;
    // A leading FF was dealt with above, so a hit here is the second byte of a two-byte reply. For
    // 01 FF the index is 1, both bytes are dropped and nothing is stored.
    const int error_at = received_.left(pendingSize_).indexOf(char(kErrorByte));
    if (error_at >= 0) {
      consume(error_at + 1);
      replyError();
      continue;
    }
    for (int i = 0; i < pendingSize_; ++i) pendingSlot_[i] = quint8(received_[i]);
    consume(pendingSize_);
    // The get stays pending after its reply, until resetPending() or another get replaces it.
    emit sig_recvData(pendingCmd_);
  }
}

// Removes bytes from the front, where the stale ones are, so the stale count falls with them and
// stops at 0.
void CommunicateDriver::consume(int n) {
  received_.remove(0, n);
  staleBytes_ = qMax(0, staleBytes_ - n);
}

// The pending get will get no other reply: forget it, so what follows is read afresh.
void CommunicateDriver::replyError() {
  qDebug() << "Receive Error(Communication Error between XQ-AGENT and Device.)";
  // Reset before the signal, so that a get sent from the slot is not wiped out again.
  resetPending();
  emit sig_recvError();
}

void CommunicateDriver::socketConnected() { qDebug() << "Connected to Server!"; }

// Every socket error is passed on as "pipe not connected", whatever its kind; the kind appears
// only in the log.
void CommunicateDriver::socketError(QLocalSocket::LocalSocketError err) {
  qDebug() << "Connect Error!" << err;
  emit sig_pipeNotConnect();
}
