// Constants of the settings panel and its online update, defined once.
#pragma once

namespace panel {

inline constexpr char kSettingsOrganisation[] = "Sevrin";
inline constexpr char kSettingsApplication[] = "XQ VIRTUAL MIXER";
inline constexpr char kDeviceSettingsKey[] = "HKEY_CURRENT_USER\\Software\\Sevrin\\XQ-Lark & XQ-Wren";
inline constexpr char kSoftwareVersionText[] = "2.13 0081";
inline constexpr char kSoftwareVersion[] = "2.13";
inline constexpr char kFallbackRateText[] = "44.1 kHz";
inline constexpr char kApplicationVersion[] = "1.1.34.0";
inline constexpr char kEngineProgram[] = "C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\xqvmix.exe";
inline constexpr char kSingleInstanceMessage[] = "Already App is Running!";
inline constexpr int kSingleInstanceTimeoutMs = 5000;
inline constexpr int kPipeRetryMs = 3000;
inline constexpr int kPollMs = 1000;

}  // namespace panel
