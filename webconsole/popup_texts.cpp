// The approval questions in the twelve languages of the client.
#include "webconsole/popup_texts.h"

// Twelve language rows, then a row whose code is null that ends the table. Each row holds a code,
// four ids and two title/text pairs: the account approval question and the web-proxy question. For
// the proxy question, store_allowed passes five arguments in this order: setup name, server, proxy
// address, user, and either the password mask or an empty string. These fill %1 to %5. Every
// translation keeps the same placeholders and the same %?4/%?5 markers on the same lines as the
// "en" row. Rows whose first id is 0xFF00 match by primary language; the "zh-hk" row lists exact
// ids instead.
const popup_lang popup_langs[] = {
    {"da", {0xFF00, 0x06, 0, 0},
     "Fernlock Client - Godkendelse af konto",
     "%1-kontoen \"%2\" på \"%3\" vil bruge Fernlock Client til fjernforbindelser.\n\n"
     "%?4Spørgsmålet kommer fra websiden \"%4\", som ikke er denne servers portal.\n%?4\n"
     "Tillader du, at denne konto bruger Fernlock Client?",
     "Fernlock Client - Kontrol af webproxy",
     "Vil du bruge webproxy-opsætningen \"%1\" til forbindelsen til Keystead-serveren \"%2\"?\n\n"
     "  Proxyadresse: %3\n%?4  Bruger: %4\n%?4%?5  Adgangskode: %5\n"},
    {"zh-hk", {0x7c04, 0x0c04, 0x1404, 0x0404},
     "Fernlock Client - 帳戶授權",
     "位於「%3」的 %1 帳戶「%2」要求使用 Fernlock Client 的遠端連線服務。\n\n"
     "%?4此請求來自網頁「%4」，它不是該伺服器的入口網站。\n%?4\n"
     "您是否允許此帳戶使用 Fernlock Client？",
     "Fernlock Client - 網頁代理驗證",
     "您是否要使用網頁代理設定「%1」連線到 Keystead 伺服器「%2」？\n\n"
     "  代理地址：%3\n%?4  使用者：%4\n%?4%?5  密碼：%5\n"},
    {"zh-cn", {0xFF00, 0x04, 0, 0},
     "Fernlock Client - 帐户授权",
     "位于“%3”的 %1 帐户“%2”请求使用 Fernlock Client 的远程连接服务。\n\n"
     "%?4此请求来自网页“%4”，它不是该服务器的门户。\n%?4\n"
     "是否允许此帐户使用 Fernlock Client？",
     "Fernlock Client - Web 代理验证",
     "是否使用 Web 代理设置“%1”连接到 Keystead 服务器“%2”？\n\n"
     "  代理地址：%3\n%?4  用户：%4\n%?4%?5  密码：%5\n"},
    {"fr", {0xFF00, 0x0c, 0, 0},
     "Fernlock Client - Autorisation du compte",
     "Le compte %1 \"%2\" sur \"%3\" souhaite utiliser Fernlock Client pour des connexions à distance.\n\n"
     "%?4La demande vient de la page Web \"%4\", qui n'est pas le portail de ce serveur.\n%?4\n"
     "Autorisez-vous ce compte à utiliser Fernlock Client ?",
     "Fernlock Client - Validation du proxy Web",
     "Voulez-vous utiliser la configuration de proxy Web \"%1\" pour vous connecter au serveur Keystead \"%2\" ?\n\n"
     "  Adresse du proxy : %3\n%?4  Utilisateur : %4\n%?4%?5  Mot de passe : %5\n"},
    {"de", {0xFF00, 0x07, 0, 0},
     "Fernlock Client - Kontofreigabe",
     "Das %1-Konto \"%2\" auf \"%3\" möchte den Fernlock Client für Fernverbindungen nutzen.\n\n"
     "%?4Die Anfrage kommt von der Webseite \"%4\", die nicht das Portal dieses Servers ist.\n%?4\n"
     "Erlauben Sie diesem Konto, den Fernlock Client zu nutzen?",
     "Fernlock Client - Web-Proxy-Prüfung",
     "Möchten Sie die Web-Proxy-Einstellung \"%1\" für die Verbindung zum Keystead-Server \"%2\" verwenden?\n\n"
     "  Proxy-Adresse: %3\n%?4  Benutzer: %4\n%?4%?5  Passwort: %5\n"},
    {"it", {0xFF00, 0x10, 0, 0},
     "Fernlock Client - Autorizzazione dell'account",
     "L'account %1 \"%2\" su \"%3\" vuole usare Fernlock Client per connessioni remote.\n\n"
     "%?4La richiesta proviene dalla pagina web \"%4\", che non è il portale di questo server.\n%?4\n"
     "Consenti a questo account di usare Fernlock Client?",
     "Fernlock Client - Verifica del proxy web",
     "Vuoi usare la configurazione proxy web \"%1\" per collegarti al server Keystead \"%2\"?\n\n"
     "  Indirizzo proxy: %3\n%?4  Utente: %4\n%?4%?5  Password: %5\n"},
    {"ja", {0xFF00, 0x11, 0, 0},
     "Fernlock Client - アカウントの承認",
     "\"%3\" の %1 アカウント \"%2\" が Fernlock Client のリモート接続サービスを使用しようとしています。\n\n"
     "%?4この要求は Web ページ \"%4\" から送られています。これはこのサーバーのポータルではありません。\n%?4\n"
     "このアカウントに Fernlock Client の使用を許可しますか?",
     "Fernlock Client - Web プロキシの確認",
     "Keystead サーバー \"%2\" への接続に Web プロキシ設定 \"%1\" を使用しますか?\n\n"
     "  プロキシ アドレス: %3\n%?4  ユーザー: %4\n%?4%?5  パスワード: %5\n"},
    {"pl", {0xFF00, 0x15, 0, 0},
     "Fernlock Client - Autoryzacja konta",
     "Konto %1 \"%2\" na \"%3\" chce używać Fernlock Client do połączeń zdalnych.\n\n"
     "%?4Prośba pochodzi ze strony internetowej \"%4\", która nie jest portalem tego serwera.\n%?4\n"
     "Czy zezwalasz temu kontu na używanie Fernlock Client?",
     "Fernlock Client - Weryfikacja serwera proxy",
     "Czy użyć ustawień serwera proxy \"%1\" do połączenia z serwerem Keystead \"%2\"?\n\n"
     "  Adres proxy: %3\n%?4  Użytkownik: %4\n%?4%?5  Hasło: %5\n"},
    {"ru", {0xFF00, 0x19, 0, 0},
     "Fernlock Client - Авторизация учётной записи",
     "Учётная запись %1 \"%2\" на \"%3\" хочет использовать Fernlock Client для удалённых подключений.\n\n"
     "%?4Запрос исходит от веб-страницы \"%4\", которая не является порталом этого сервера.\n%?4\n"
     "Разрешить этой учётной записи использовать Fernlock Client?",
     "Fernlock Client - Проверка веб-прокси",
     "Использовать настройку веб-прокси \"%1\" для подключения к серверу Keystead \"%2\"?\n\n"
     "  Адрес прокси: %3\n%?4  Пользователь: %4\n%?4%?5  Пароль: %5\n"},
    {"es", {0xFF00, 0x0a, 0, 0},
     "Fernlock Client - Autorización de la cuenta",
     "La cuenta %1 \"%2\" en \"%3\" quiere usar Fernlock Client para conexiones remotas.\n\n"
     "%?4La solicitud procede de la página web \"%4\", que no es el portal de este servidor.\n%?4\n"
     "¿Permite que esta cuenta use Fernlock Client?",
     "Fernlock Client - Validación del proxy web",
     "¿Desea usar la configuración de proxy web \"%1\" para conectarse al servidor Keystead \"%2\"?\n\n"
     "  Dirección del proxy: %3\n%?4  Usuario: %4\n%?4%?5  Contraseña: %5\n"},
    {"tr", {0xFF00, 0x1f, 0, 0},
     "Fernlock Client - Hesap Yetkilendirme",
     "\"%3\" üzerindeki %1 hesabı \"%2\", uzak bağlantılar için Fernlock Client'ı kullanmak istiyor.\n\n"
     "%?4İstek, bu sunucunun portalı olmayan \"%4\" web sayfasından geliyor.\n%?4\n"
     "Bu hesabın Fernlock Client'ı kullanmasına izin veriyor musunuz?",
     "Fernlock Client - Web Proxy Doğrulaması",
     "Keystead sunucusu \"%2\" bağlantısı için \"%1\" web proxy ayarını kullanmak istiyor musunuz?\n\n"
     "  Proxy adresi: %3\n%?4  Kullanıcı: %4\n%?4%?5  Parola: %5\n"},
    {"en", {0, 0, 0, 0},
     "Fernlock Client - Account Authorization",
     "The %1 account \"%2\" on \"%3\" wants to use the Fernlock Client for remote connection services.\n\n"
     "%?4The request comes from the web page \"%4\", which is not the portal of this server.\n%?4\n"
     "Do you allow this account to use the Fernlock Client?",
     "Fernlock Client - Web Proxy Validation",
     "Do you want to use Web Proxy setup \"%1\" for connecting to Keystead server \"%2\"?\n\n"
     "  Proxy address: %3\n%?4  User: %4\n%?4%?5  Password: %5\n"},
    {nullptr, {0, 0, 0, 0}, nullptr, nullptr, nullptr, nullptr},
};
