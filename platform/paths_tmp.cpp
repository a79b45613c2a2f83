// Temporary until the files family lands: the plain drive mapping.
#include <string>
#include "platform/internal/wide.h"
#include "platform/sysroot.h"
namespace xq::sysroot {
bool to_linux_path(std::u16string_view w, std::string* out) {
  if (w.size() < 3 || w[1] != u':' || (w[2] != u'\\' && w[2] != u'/')) return false;
  char16_t d = xq::k::wlower(w[0]);
  std::string rest = xq::k::u16_to_utf8(w.substr(3));
  for (char& c : rest) if (c == '\\') c = '/';
  if (d == u'c') *out = root() + "/drive_c/" + rest;
  else if (d == u'z') *out = "/" + rest;
  else return false;
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  return true;
}
std::u16string to_windows_path(std::string_view l) {
  std::string base = root() + "/drive_c";
  std::string s(l);
  std::u16string out;
  if (s.compare(0, base.size(), base) == 0 && (s.size() == base.size() || s[base.size()] == '/')) {
    out = u"C:\\" + xq::k::utf8_to_u16(s.substr(std::min(s.size(), base.size() + 1)));
  } else {
    out = u"Z:" + xq::k::utf8_to_u16(s);
  }
  for (auto& c : out) if (c == u'/') c = u'\\';
  return out;
}
}  // namespace xq::sysroot
