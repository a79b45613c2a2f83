// Names the mixer processes share: programs, folders, pipes, named objects,
// registry keys and the mixer settings file.
#pragma once

#include "platform/win32.h"

namespace xq_names {

// The package's fixed install folder and the programs in it.
inline constexpr WCHAR kInstallFolder[] = WSTR("C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\");
inline constexpr WCHAR kEngineProgram[] =
    WSTR("C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\xqvmix.exe");
inline constexpr WCHAR kPopupProgram[] =
    WSTR("C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\xqvinfo.exe");
inline constexpr WCHAR kPopupProcess[] = WSTR("xqvinfo.exe");
inline constexpr WCHAR kCompanionProgram[] =
    WSTR("C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\xqvmixsub.exe");
inline constexpr WCHAR kCompanionProcess[] = WSTR("xqvmixsub.exe");
inline constexpr WCHAR kSettingsPanelProgram[] =
    WSTR("C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver\\XQ-Lark_XQ-Wren_SettingsPanel.exe");
inline constexpr WCHAR kDevparamFile[] = WSTR("devparam.dll");

// The engine's single-instance mutex; the mixer ASIO driver tests for it.
inline constexpr WCHAR kEngineMutex[] = WSTR("XQ-Lark-Wren_Virtual_Mixer");
// The engine's hidden window.
inline constexpr WCHAR kEngineWindowClass[] = WSTR("xqvmix_window_class");
inline constexpr WCHAR kEngineWindowTitle[] = WSTR("XQ-Lark-Wren_Virtual_Mixer");

// Pipes and the shared audio mapping.
inline constexpr WCHAR kFunctionPipe[] = WSTR("\\\\.\\pipe\\xqagent-mixerside");
inline constexpr WCHAR kCallbackPipe[] = WSTR("\\\\.\\pipe\\xqagent-driverside");
inline constexpr WCHAR kPanelPipe[] = WSTR("\\\\.\\pipe\\PipeOfSettingsPanel_XQ-Lark-Wren");
inline constexpr WCHAR kDebugPipe[] = WSTR("\\\\.\\pipe\\xqagent-driversideXQVDBG_QMX");
inline constexpr WCHAR kAudioMapping[] = WSTR("_MapName_xqagent");

// The device ASIO driver's registered name, as the engine loads it.
inline constexpr char kDeviceDriverName[] = "XQ-Lark & XQ-Wren";

// The per-user device settings key (HKCU), its values and events: common/device_settings.h.

// The mixer settings file, below the user's roaming application-data folder.
inline constexpr WCHAR kMixerSettingsFile[] = WSTR("\\Sevrin\\XQ VIRTUAL MIXER.ini");

}  // namespace xq_names
