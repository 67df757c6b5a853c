// Message texts of the device core in every language of the table (UTF-8),
// and their look-up by language.
// Each translation keeps exactly the format conversions of the English text.
#include "core/device.h"

#include <cstdio>
#include <cstring>

namespace {

// Texts by message id; entry 0 is the language's own name, and an empty entry is an id with no
// text. Entries with %s take the caller's argument.
const char* const k_en[CORE_MSG_COUNT] = {
    "English",
    "Keystead closed connection",
    "Keystead too busy",
    "Could not connect to Keystead",
    "Keystead rejected this Wardbox",
    "",
    "Duplicate or invalid serial-number",
    "Keystead locked down for maintenance",
    "",
    "",
    "",
    "Keystead is starting",
    "Login failed",
    "Connection timed out",
    "Deleted on Keystead",
    "Connection Failed!",
    "Fetching Proxy Config from %s...",
    "Connecting to %s...",
    "Connected to %s",
    "User %s logged in",
    "Nearpath session active",
    "Fernlock Connected",
    "Wardbox Stopped",
    "No Network Connection found – retrying later",
    "Not connected",
};

// Each translation follows k_en entry for entry, with the same ids left empty.
const char* const k_da[CORE_MSG_COUNT] = {
    "Danish",
    "Keystead lukkede forbindelsen",
    "Keystead er for travl",
    "Kunne ikke forbinde til Keystead",
    "Keystead afviste denne Wardbox",
    "",
    "Dobbelt eller ugyldigt serienummer",
    "Keystead er lukket ned for vedligeholdelse",
    "",
    "",
    "",
    "Keystead starter",
    "Login mislykkedes",
    "Forbindelsen fik timeout",
    "Slettet på Keystead",
    "Forbindelsen mislykkedes!",
    "Henter proxy-konfiguration fra %s...",
    "Forbinder til %s...",
    "Forbundet til %s",
    "Bruger %s er logget ind",
    "Nearpath-session aktiv",
    "Fernlock forbundet",
    "Wardbox stoppet",
    "Ingen netværksforbindelse fundet – prøver igen senere",
    "Ikke forbundet",
};

const char* const k_it[CORE_MSG_COUNT] = {
    "Italian",
    "Keystead ha chiuso la connessione",
    "Keystead è troppo occupato",
    "Impossibile connettersi a Keystead",
    "Keystead ha rifiutato questo Wardbox",
    "",
    "Numero di serie duplicato o non valido",
    "Keystead bloccato per manutenzione",
    "",
    "",
    "",
    "Keystead in fase di avvio",
    "Accesso non riuscito",
    "Connessione scaduta",
    "Eliminato su Keystead",
    "Connessione non riuscita!",
    "Lettura della configurazione proxy da %s...",
    "Connessione a %s...",
    "Connesso a %s",
    "Utente %s connesso",
    "Sessione Nearpath attiva",
    "Fernlock connesso",
    "Wardbox arrestato",
    "Nessuna connessione di rete trovata – nuovo tentativo più tardi",
    "Non connesso",
};

const char* const k_de[CORE_MSG_COUNT] = {
    "German",
    "Keystead hat die Verbindung geschlossen",
    "Keystead ist überlastet",
    "Verbindung zu Keystead nicht möglich",
    "Keystead hat diese Wardbox abgelehnt",
    "",
    "Doppelte oder ungültige Seriennummer",
    "Keystead wegen Wartung gesperrt",
    "",
    "",
    "",
    "Keystead startet",
    "Anmeldung fehlgeschlagen",
    "Zeitüberschreitung der Verbindung",
    "Auf Keystead gelöscht",
    "Verbindung fehlgeschlagen!",
    "Proxy-Konfiguration wird von %s geholt...",
    "Verbinde mit %s...",
    "Verbunden mit %s",
    "Benutzer %s angemeldet",
    "Nearpath-Sitzung aktiv",
    "Fernlock verbunden",
    "Wardbox gestoppt",
    "Keine Netzwerkverbindung gefunden – neuer Versuch später",
    "Nicht verbunden",
};

const char* const k_fr[CORE_MSG_COUNT] = {
    "French",
    "Keystead a fermé la connexion",
    "Keystead est trop occupé",
    "Impossible de se connecter à Keystead",
    "Keystead a refusé ce Wardbox",
    "",
    "Numéro de série en double ou non valide",
    "Keystead verrouillé pour maintenance",
    "",
    "",
    "",
    "Keystead démarre",
    "Échec de l'identification",
    "Délai de connexion dépassé",
    "Supprimé sur Keystead",
    "Échec de la connexion !",
    "Récupération de la configuration proxy depuis %s...",
    "Connexion à %s...",
    "Connecté à %s",
    "Utilisateur %s connecté",
    "Session Nearpath active",
    "Fernlock connecté",
    "Wardbox arrêté",
    "Aucune connexion réseau trouvée – nouvel essai plus tard",
    "Non connecté",
};

const char* const k_ja[CORE_MSG_COUNT] = {
    "Japanese",
    "Keystead が接続を閉じました",
    "Keystead が混雑しています",
    "Keystead に接続できませんでした",
    "Keystead がこの Wardbox を拒否しました",
    "",
    "シリアル番号が重複しているか無効です",
    "Keystead はメンテナンスのためロックされています",
    "",
    "",
    "",
    "Keystead を起動しています",
    "ログインに失敗しました",
    "接続がタイムアウトしました",
    "Keystead 上で削除されました",
    "接続に失敗しました!",
    "%s からプロキシ設定を取得しています...",
    "%s に接続しています...",
    "%s に接続しました",
    "ユーザー %s がログインしました",
    "Nearpath セッションが有効です",
    "Fernlock 接続済み",
    "Wardbox が停止しました",
    "ネットワーク接続が見つかりません – 後で再試行します",
    "未接続",
};

const char* const k_es[CORE_MSG_COUNT] = {
    "Spanish",
    "Keystead cerró la conexión",
    "Keystead está demasiado ocupado",
    "No se pudo conectar con Keystead",
    "Keystead rechazó este Wardbox",
    "",
    "Número de serie duplicado o no válido",
    "Keystead bloqueado por mantenimiento",
    "",
    "",
    "",
    "Keystead se está iniciando",
    "Error de inicio de sesión",
    "Tiempo de conexión agotado",
    "Eliminado en Keystead",
    "¡Error de conexión!",
    "Obteniendo la configuración del proxy desde %s...",
    "Conectando con %s...",
    "Conectado con %s",
    "El usuario %s ha iniciado sesión",
    "Sesión Nearpath activa",
    "Fernlock conectado",
    "Wardbox detenido",
    "No se encontró ninguna conexión de red – se reintentará más tarde",
    "No conectado",
};

const char* const k_zh_cn[CORE_MSG_COUNT] = {
    "Chinese Simplified",
    "Keystead 已关闭连接",
    "Keystead 太忙",
    "无法连接到 Keystead",
    "Keystead 拒绝了此 Wardbox",
    "",
    "序列号重复或无效",
    "Keystead 因维护而锁定",
    "",
    "",
    "",
    "Keystead 正在启动",
    "登录失败",
    "连接超时",
    "已在 Keystead 上删除",
    "连接失败！",
    "正在从 %s 获取代理配置...",
    "正在连接到 %s...",
    "已连接到 %s",
    "用户 %s 已登录",
    "Nearpath 会话已激活",
    "Fernlock 已连接",
    "Wardbox 已停止",
    "未找到网络连接 – 稍后重试",
    "未连接",
};

const char* const k_zh_hk[CORE_MSG_COUNT] = {
    "Chinese Traditional",
    "Keystead 已關閉連線",
    "Keystead 太忙",
    "無法連線到 Keystead",
    "Keystead 拒絕了此 Wardbox",
    "",
    "序號重複或無效",
    "Keystead 因維護而鎖定",
    "",
    "",
    "",
    "Keystead 正在啟動",
    "登入失敗",
    "連線逾時",
    "已在 Keystead 上刪除",
    "連線失敗！",
    "正在從 %s 取得代理設定...",
    "正在連線到 %s...",
    "已連線到 %s",
    "使用者 %s 已登入",
    "Nearpath 工作階段已啟用",
    "Fernlock 已連線",
    "Wardbox 已停止",
    "找不到網路連線 – 稍後重試",
    "未連線",
};

// Each text starts with its id and a semicolon; where k_en has %s, the text names the field in
// braces and puts the argument after a final semicolon, so the pieces can be split apart.
const char* const k_raw[CORE_MSG_COUNT] = {
    "raw",
    "1;Keystead closed connection",
    "2;Keystead too busy",
    "3;Could not connect to Keystead",
    "4;Keystead rejected this Wardbox",
    "",
    "6;Duplicate or invalid serial-number",
    "7;Keystead locked down for maintenance",
    "",
    "",
    "",
    "11;Keystead is starting",
    "12;Login failed",
    "13;Connection timed out",
    "14;Deleted on Keystead",
    "15;Connection Failed!",
    "16;Fetching Proxy Config from {SERVER}...;%s",
    "17;Connecting to {SERVER}...;%s",
    "18;Connected to {SERVER};%s",
    "19;User {USER} logged in;%s",
    "20;Nearpath session active",
    "21;Fernlock Connected",
    "22;Wardbox Stopped",
    "23;No Network Connection found – retrying later",
    "24;Not connected",
};

}  // namespace

// zh_hk and zh_tw share one table. The null entry ends the list for language_count.
const core_message_language core_message_table[] = {
    {"en", k_en},
    {"da", k_da},
    {"it", k_it},
    {"de", k_de},
    {"fr", k_fr},
    {"ja", k_ja},
    {"es", k_es},
    {"zh_cn", k_zh_cn},
    {"zh_hk", k_zh_hk},
    {"zh_tw", k_zh_hk},
    {"raw", k_raw},
    {nullptr, nullptr},
};

namespace {

// The thread's message language (index into core_message_table).
thread_local int t_language = 0;

// Counts entries up to the null code; this is the range the look-up searches.
size_t language_count() {
    size_t n = 0;
    while (core_message_table[n].code) n++;
    return n;
}

} // namespace

// The thread keeps its chosen language between calls. A null language selects index 0; a code that
// differs from the current one is searched for, and an unknown code also falls back to index 0.
// Repeated calls with the same code skip the search.
const char* core_message_text(char* buffer, int size, const char* language, int id, const char* argument) {
    size_t count = language_count();
    if (!language) {
        t_language = 0;
    } else if (strcmp(core_message_table[t_language].code, language) != 0) {
        t_language = 0;
        for (size_t i = 0; i < count; i++) {
            if (strcmp(core_message_table[i].code, language) == 0) {
                t_language = static_cast<int>(i);
                break;
            }
        }
    }
    // The format bit is stripped to get the table index.
    int base = id & ~CORE_MSG_FORMAT;
    // Only ids of the table have a text (0 is the language's name); any other
    // id reads as the empty text rather than past the table.
    const char* text = (base >= 0 && base < CORE_MSG_COUNT) ? core_message_table[t_language].texts[base] : "";
    // Formatted ids use the text itself as the format with the argument (empty when null); e.g.
    // "Connecting to %s..." with "host1" writes "Connecting to host1...", cut to size - 1 bytes.
    // Without a buffer the result is empty.
    if (id & CORE_MSG_FORMAT) {
        if (!buffer || size <= 0) return "";
        snprintf(buffer, static_cast<size_t>(size), text, argument ? argument : "");
        return buffer;
    }
    // With no argument the table's own text is returned. Otherwise the argument only asks for a
    // copy into buffer; the argument itself is not inserted.
    if (!argument) return text;
    if (!buffer || size <= 0) return text;
    snprintf(buffer, static_cast<size_t>(size), "%s", text);
    return buffer;
}
