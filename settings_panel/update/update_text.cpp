// The update text table, kept as UTF-8; the link of the failure text is a build setting.
#include "settings_panel/update/update_text.h"

#include "update_build_settings.h"

namespace {

const char* const kTexts[kUpdateTextRows][kUpdateTextRoles] = {
    // English
    {
        "OK",
        "Cancel",
        "Update now",
        "Update later",
        "Do not show this message again",
        "Sevrin Update Information",
        "Current Version: ",
        "Latest Version: ",
        "<font size=+1><b>The newest version of the Settings Panel has been released.</b></font><br>",
        "<font size=+1><b>The newest version of the unit firmware has been released.</b></font><br>",
        "Sevrin Latest Information",
        "The update file could not be downloaded.<br>Please try again after waiting a little while.<br>                You can also download it manually from the Sevrin website.<br>",
        "<b>Downloading</b>",
    },
    // French
    {
        "OK",
        "Annuler",
        "Mettre à jour",
        "Plus tard",
        "Ne plus afficher ce message",
        "Informations de mise à jour Sevrin",
        "Version actuelle : ",
        "Dernière version : ",
        "<font size=+1><b>Il existe une version plus récente du panneau de réglages Settings Panel.</b></font><br>",
        "<font size=+1><b>Il existe une version plus récente du firmware de l'unité.</b></font><br>",
        "Dernières informations Sevrin",
        "Le fichier de mise à jour n'a pas pu être téléchargé.<br>Veuillez réessayer après avoir attendu un peu.<br>                Vous pouvez également le télécharger manuellement depuis le site Web Sevrin.<br>",
        "<b>Téléchargement</b>",
    },
    // Spanish
    {
        "OK",
        "Cancelar",
        "Actualizar ahora",
        "Actualizar más tarde",
        "No volver a ver este mensaje",
        "Información de actualización Sevrin",
        "Versión actual: ",
        "Última versión: ",
        "<font size=+1><b>Hay una nueva versión disponible del Settings Panel.</b></font><br>",
        "<font size=+1><b>Hay una nueva versión disponible del firmware de la unidad.</b></font><br>",
        "Últimas novedades de Sevrin",
        "El fichero de actualización no ha podido ser descargado.<br>Pruebe de nuevo después de unos minutos.<br>                También puede descargarlo manualmente desde la página web de Sevrin.<br>",
        "<b>Descargando</b>",
    },
    // German
    {
        "OK",
        "Abbrechen",
        "Update jetzt",
        "Update später",
        "Diese Meldung nicht mehr anzeigen",
        "Sevrin Update-Information",
        "Aktuelle Version: ",
        "Neue Version: ",
        "<font size=+1><b>Eine neue Version des Einstellungsfelds ist verfügbar.</b></font><br>",
        "<font size=+1><b>Eine neue Version der Gerätefirmware ist verfügbar.</b></font><br>",
        "Sevrin – Neueste Informationen",
        "Die Update-Datei konnte nicht heruntergeladen werden.<br>Bitte versuchen Sie es später noch einmal.<br>                Oder laden Sie das Update manuell von der Sevrin-Website herunter.<br>",
        "<b>Herunterladen</b>",
    },
    // Italian
    {
        "OK",
        "Annulla",
        "Aggiorna ora",
        "Aggiorna più tardi",
        "Non mostrare più questo messaggio",
        "Sevrin Informazioni di aggiornamento",
        "Versione corrente: ",
        "Ultima versione: ",
        "<font size=+1><b>È stata rilasciata la nuova versione del Settings Panel.</b></font><br>",
        "<font size=+1><b>È stata rilasciata la versione più recente del firmware dell'unità.</b></font><br>",
        "Sevrin Ultime informazioni",
        "Il file di aggiornamento non può essere scaricato.<br>Attendere qualche istante e riprovare.<br>                È possibile scaricarlo manualmente dal sito web Sevrin.<br>",
        "<b>Scaricamento</b>",
    },
    // Japanese
    {
        "OK",
        "中止",
        "今すぐアップデートする",
        "あとでアップデートする",
        "同じメッセージを再度表示しない",
        "Sevrin Update Information",
        "現在のバージョン: ",
        "新しいバージョン: ",
        "<font size=+1><b>Settings Panelの最新版がリリースされました。</b></font><br>",
        "<font size=+1><b>本体ファームウェアの最新版がリリースされました。</b></font><br>",
        "Sevrin Latest Information",
        "更新ファイルがダウンロードできませんでした。<br>時間を空けて再度お試しください。<br>                Sevrinホームページから手動でダウンロードしていただくこともできます。<br>",
        "<b>ダウンロード中</b>",
    },
    // Chinese
    {
        "OK",
        "取消",
        "现在更新",
        "往后更新",
        "不再显示此信息",
        "赛维林更新信息",
        "目前版本︰",
        "最新版本︰",
        "<font size=+1><b>设置面板的最新版本已经发布。</b></font><br>",
        "<font size=+1><b>本机固件的最新版本已经发布。</b></font><br>",
        "赛维林最新信息",
        "不能下载更新文件。<br>请多等一会儿再次尝试。<br>                您也可以从赛维林官网上下载。<br>",
        "<b>下载中</b>",
    },
};

// The failure text ends with a link whose target and shown text are one address.
QString withLink(const char* text, const char* site) {
  const QString address = QString::fromUtf8(site);
  return QString::fromUtf8(text) + QStringLiteral("<a href=\"") + address + QStringLiteral("\">") + address +
         QStringLiteral("</a>");
}

}  // namespace

int updateLanguageIndex(QLocale::Language language) {
  switch (language) {
    case QLocale::French: return 1;
    case QLocale::Spanish: return 2;
    case QLocale::German: return 3;
    case QLocale::Italian: return 4;
    case QLocale::Japanese: return 5;
    case QLocale::Chinese: return 6;
    default: return 0;
  }
}

QString updateText(int languageIndex, UpdateText role) {
  if (languageIndex < 0 || languageIndex >= kUpdateTextRows) languageIndex = 0;
  if (role < 0 || role >= kUpdateTextRoles) return QString();
  const char* text = kTexts[languageIndex][role];
  if (role != TextDownloadFailed) return QString::fromUtf8(text);
  return withLink(text, languageIndex == 5 ? XQ_BRAND_JA_WEBSITE : XQ_MAKER_WEBSITE);
}
