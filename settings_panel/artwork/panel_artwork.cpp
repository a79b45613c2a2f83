// Draws the panel's placeholder pictures into a folder: page backgrounds with
// their page-change areas labelled, the mode buttons and the icon.
//   panel-artwork OUT-DIR
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 270;

// Set once in main() before the first save(), which puts it in front of each file name.
QString g_out;

// Writes one PNG below the output folder. The name may hold a subfolder: "Button/Daw_on.png" first
// creates OUT-DIR/Button, because QImage::save() does not create folders. A failed write is
// reported on stderr and returned as false, and the caller decides whether to go on.
bool save(const QImage& image, const QString& name) {
  const QString path = g_out + QLatin1Char('/') + name;
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (image.save(path, "PNG")) return true;
  std::fprintf(stderr, "panel-artwork: cannot write %s\n", qPrintable(path));
  return false;
}

// The format has an alpha channel, which trans.png needs: it is filled with a transparent colour
// and would come out opaque without one.
QImage canvas(int w, int h, QColor fill) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(fill);
  return image;
}

// The three page tabs at the top; the current one is lit, the others are the
// buttons that lead to their pages.
enum Tab { Home, Settings, Custom, NoTab };

// The enum value of a tab is also its index into names and x, so the order of Tab and of both
// arrays must stay the same. The tabs are 75 wide and start 80 apart, which leaves a gap of 5
// pixels between them.
void drawTabs(QPainter& p, Tab current) {
  const char* names[] = {"HOME", "SETTINGS", "CUSTOM"};
  const int x[] = {10, 90, 170};
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(11);
  f.setBold(true);
  p.setFont(f);
  for (int i = 0; i < 3; ++i) {
    const QRect r(x[i], 0, 75, 23);
    const bool lit = i == current;
    p.setPen(QColor(lit ? 0x30 : 0x60, lit ? 0x90 : 0x60, lit ? 0xE0 : 0x60));
    p.setBrush(lit ? QColor(0x1C, 0x4E, 0x80) : QColor(0x2A, 0x2A, 0x2A));
    // A one-pixel outline reaches one pixel past the rectangle's width and height, so the
    // rectangle is shrunk by one to keep the border inside the 75 by 23 tab.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.setPen(lit ? Qt::white : QColor(0xC0, 0xC0, 0xC0));
    p.drawText(r, Qt::AlignCenter, QLatin1String(names[i]));
  }
}

// Common base of the full-size pictures: a vertical gradient, a dark strip 24 pixels high and the
// tabs on top of it. The painter ends with this function, so a caller can open its own on the
// returned image; an image takes only one active painter at a time.
QImage page(Tab current) {
  QImage image = canvas(kWidth, kHeight, Qt::black);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, kHeight);
  g.setColorAt(0, QColor(0x33, 0x36, 0x3B));
  g.setColorAt(1, QColor(0x15, 0x16, 0x18));
  p.fillRect(image.rect(), g);
  p.fillRect(0, 0, kWidth, 24, QColor(0x1A, 0x1A, 0x1A));
  if (current != NoTab) drawTabs(p, current);
  return image;
}

// Centres the text in the rectangle. It leaves the painter with the caption's font and pen, so a
// caller that draws lines afterwards must set its pen again, as mixer() does.
void caption(QPainter& p, const QRect& r, const QString& text, int px, QColor color = QColor(0xB0, 0xB8, 0xC0)) {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(px);
  p.setFont(f);
  p.setPen(color);
  p.drawText(r, Qt::AlignCenter, text);
}

QImage home(const char* mode) {
  QImage image = page(Home);
  QPainter p(&image);
  p.setPen(QColor(0x50, 0x55, 0x5C));
  p.drawLine(20, 100, 460, 100);
  caption(p, QRect(297, 104, 161, 22), QStringLiteral("MODE"), 12);
  caption(p, QRect(20, 130, 260, 110), QStringLiteral("%1 mode").arg(QLatin1String(mode)), 18, QColor(0x6A, 0xB0, 0xF0));
  return image;
}

// Draws one of the four mixer backgrounds. Both switch states are part of the picture, so each
// combination of the two flags needs a file of its own.
QImage mixer(bool asio, bool loopback) {
  QImage image = page(Custom);
  QPainter p(&image);
  caption(p, QRect(0, 40, 50, 18), QStringLiteral("IN 1"), 10);
  caption(p, QRect(108, 40, 50, 18), QStringLiteral("IN 2"), 10);
  caption(p, QRect(314, 40, 50, 18), QStringLiteral("PLAY"), 10);
  caption(p, QRect(352, 40, 50, 18), QStringLiteral("REC"), 10);
  const QColor on(0x50, 0xD0, 0x70), off(0x80, 0x80, 0x80);
  p.setPen(QPen(asio ? on : off, 2));
  p.drawRect(160, 70, 150, 60);
  caption(p, QRect(160, 70, 150, 60), asio ? QStringLiteral("ASIO EFFECT ON") : QStringLiteral("ASIO EFFECT OFF"), 11,
          asio ? on : off);
  // Set anew because the caption above changed the pen's colour and width.
  p.setPen(QPen(loopback ? on : off, 2));
  p.drawLine(160, 195, 310, 195);
  caption(p, QRect(160, 175, 150, 18), loopback ? QStringLiteral("LOOPBACK ON") : QStringLiteral("LOOPBACK OFF"), 11,
          loopback ? on : off);
  return image;
}

QImage modeButton(const char* name, bool on) {
  QImage image = canvas(163, 25, on ? QColor(0x1C, 0x6E, 0xC0) : QColor(0x3A, 0x3A, 0x3A));
  QPainter p(&image);
  p.setPen(on ? QColor(0x9C, 0xD0, 0xFF) : QColor(0x70, 0x70, 0x70));
  // The outline covers x 0 to 162 and y 0 to 24, exactly the outermost pixels of the 163 by 25
  // image.
  p.drawRect(0, 0, 162, 24);
  caption(p, image.rect(), QLatin1String(name), 12, on ? Qt::white : QColor(0xB0, 0xB0, 0xB0));
  return image;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Must come before the application object, which picks its platform plugin while it is
  // constructed. With the offscreen plugin the program runs without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // Checked after the application object exists, since Qt takes its own options out of argc and
  // argv. What remains must be the program name and the folder.
  if (argc != 2) {
    std::fprintf(stderr, "usage: panel-artwork OUT-DIR\n");
    return 2;
  }
  g_out = QString::fromLocal8Bit(argv[1]);
  bool ok = true;
  // The save() call is on the right of &=, so it runs even when ok is already false: one failed
  // file does not stop the others, but it does make the exit code 1.
  ok &= save(canvas(8, 8, Qt::transparent), QStringLiteral("trans.png"));
  ok &= save(canvas(8, 8, Qt::white), QStringLiteral("Background_White.png"));
  const struct {
    const char* file;
    const char* mode;
  } homes[] = {{"BG_Home_Daw.png", "DAW"},
               {"BG_Home_Broadcast.png", "BROADCAST"},
               {"BG_Home_Talk.png", "TALK"},
               {"BG_Home_Custom.png", "CUSTOM"}};
  for (const auto& h : homes) ok &= save(home(h.mode), QLatin1String(h.file));
  {
    QImage image = page(Settings);
    QPainter p(&image);
    p.setPen(QColor(0x50, 0x55, 0x5C));
    p.drawLine(20, 92, 460, 92);
    ok &= save(image, QStringLiteral("BG_settings.png"));
  }
  ok &= save(mixer(true, true), QStringLiteral("BG_AsioOn_LbOn.png"));
  ok &= save(mixer(true, false), QStringLiteral("BG_AsioOn_LbOff.png"));
  ok &= save(mixer(false, true), QStringLiteral("BG_AsioOff_LbOn.png"));
  ok &= save(mixer(false, false), QStringLiteral("BG_AsioOff_LbOff.png"));
  {
    QImage image = page(NoTab);
    QPainter p(&image);
    caption(p, image.rect(), QStringLiteral("No device connected"), 20, QColor(0xE0, 0x70, 0x60));
    ok &= save(image, QStringLiteral("BG_Dead.png"));
  }
  // The first string goes into the file name and the second onto the button: "Broadcast" gives
  // Button/Broadcast_off.png and Button/Broadcast_on.png, both labelled BROADCAST.
  const char* buttons[][2] = {{"Daw", "DAW"}, {"Broadcast", "BROADCAST"}, {"Talk", "TALK"}, {"Custom", "CUSTOM"}};
  for (const auto& b : buttons) {
    ok &= save(modeButton(b[1], false), QStringLiteral("Button/%1_off.png").arg(QLatin1String(b[0])));
    ok &= save(modeButton(b[1], true), QStringLiteral("Button/%1_on.png").arg(QLatin1String(b[0])));
  }
  {
    QImage image = canvas(128, 128, QColor(0x1C, 0x4E, 0x80));
    QPainter p(&image);
    caption(p, image.rect(), QStringLiteral("XQ"), 56, Qt::white);
    ok &= save(image, QStringLiteral("icon/icon_128x128.png"));
  }
  return ok ? 0 : 1;
}
