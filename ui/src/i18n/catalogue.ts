import type { LanguageCode } from './languages';
import { SESSION_ROWS } from './catalogueSession';
import { DICTATION_ROWS } from './catalogueDictation';
import { MEETING_ROWS } from './catalogueMeeting';
import { HOME_ROWS } from './catalogueHome';
import { SETTINGS_ROWS } from './catalogueSettings';
import { NOTES_ROWS } from './catalogueNotes';
import { ONBOARDING_ROWS } from './catalogueOnboarding';
import { ANALYSIS_ROWS } from './catalogueAnalysis';

/**
 * The translation catalogue: for each language one flat map from key (the source text, almost
 * always Swedish) to the text shown. Rows list the languages in `ORDER`; `null` in the Swedish
 * column means the key itself is the Swedish text.
 */
const ORDER = ['en', 'sv', 'da', 'de', 'es', 'fr', 'nl', 'no', 'pl', 'pt-BR', 'pt-PT', 'it', 'ru', 'fi', 'tr', 'uk', 'ja', 'ko', 'zh'] as const satisfies readonly LanguageCode[];

type Row = readonly [key: string, ...texts: (string | null)[]];

const ROWS: Row[] = [
  ['Något gick fel', 'Something went wrong', null, 'Noget gik galt', 'Etwas ist schiefgelaufen', 'Algo salió mal', "Une erreur s'est produite", 'Er is iets misgegaan', 'Noe gikk galt', 'Coś poszło nie tak', 'Algo deu errado', 'Algo correu mal', 'Si è verificato un problema', 'Что-то пошло не так', 'Jokin meni vikaan', 'Bir şeyler ters gitti', 'Щось пішло не так', '問題が発生しました', '문제가 발생했습니다', '出了点问题'],
  ['Fenlo stötte på ett oväntat fel. Tryck nedan för att ladda om.', 'Fenlo encountered an unexpected error. Reload to try again.', 'Ett oväntat fel uppstod i Fenlo. Ladda om för att försöka igen.', 'Fenlo stødte på en uventet fejl. Genindlæs for at prøve igen.', 'Fenlo ist auf einen unerwarteten Fehler gestoßen. Lade neu, um es erneut zu versuchen.', 'Fenlo encontró un error inesperado. Recarga para intentarlo de nuevo.', 'Fenlo a rencontré une erreur inattendue. Rechargez pour réessayer.', 'Fenlo heeft een onverwachte fout aangetroffen. Laad opnieuw om het nogmaals te proberen.', 'Fenlo støtte på en uventet feil. Last inn på nytt for å prøve igjen.', 'Fenlo napotkał nieoczekiwany błąd. Załaduj ponownie, aby spróbować jeszcze raz.', 'O Fenlo encontrou um erro inesperado. Recarregue para tentar novamente.', 'O Fenlo encontrou um erro inesperado. Recarregue para tentar novamente.', 'Fenlo ha riscontrato un errore imprevisto. Ricarica per riprovare.', 'В Fenlo произошла непредвиденная ошибка. Перезагрузите, чтобы попробовать снова.', 'Fenlossa tapahtui odottamaton virhe. Lataa uudelleen ja yritä uudestaan.', 'Fenlo beklenmeyen bir hatayla karşılaştı. Tekrar denemek için yeniden yükleyin.', 'У Fenlo сталася неочікувана помилка. Перезавантажте, щоб спробувати знову.', 'Fenloで予期しないエラーが発生しました。再読み込みしてもう一度お試しください。', 'Fenlo에서 예기치 않은 오류가 발생했습니다. 다시 시도하려면 새로고침하세요.', 'Fenlo 遇到意外错误。请重新加载后重试。'],
  ['Ladda om', 'Reload', null, 'Genindlæs', 'Neu laden', 'Recargar', 'Recharger', 'Opnieuw laden', 'Last inn på nytt', 'Załaduj ponownie', 'Recarregar', 'Recarregar', 'Ricarica', 'Перезагрузить', 'Lataa uudelleen', 'Yeniden yükle', 'Перезавантажити', '再読み込み', '새로고침', '重新加载'],
  ['Minimera sidofält', 'Collapse sidebar', null, 'Skjul sidepanel', 'Seitenleiste einklappen', 'Contraer barra lateral', 'Réduire la barre latérale', 'Zijbalk inklappen', 'Skjul sidepanel', 'Zwiń pasek boczny', 'Recolher barra lateral', 'Recolher barra lateral', 'Comprimi barra laterale', 'Свернуть боковую панель', 'Pienennä sivupalkki', 'Kenar çubuğunu daralt', 'Згорнути бічну панель', 'サイドバーを折りたたむ', '사이드바 접기', '收起侧边栏'],
  ['Expandera sidofält', 'Expand sidebar', null, 'Udvid sidepanel', 'Seitenleiste ausklappen', 'Expandir barra lateral', 'Développer la barre latérale', 'Zijbalk uitklappen', 'Utvid sidepanel', 'Rozwiń pasek boczny', 'Expandir barra lateral', 'Expandir barra lateral', 'Espandi barra laterale', 'Развернуть боковую панель', 'Laajenna sivupalkki', 'Kenar çubuğunu genişlet', 'Розгорнути бічну панель', 'サイドバーを展開', '사이드바 펼치기', '展开侧边栏'],
  ['Anteckningar', 'Notes', null, 'Noter', 'Notizen', 'Notas', 'Notes', 'Notities', 'Notater', 'Notatki', 'Notas', 'Notas', 'Note', 'Заметки', 'Muistiinpanot', 'Notlar', 'Нотатки', 'メモ', '노트', '笔记'],
  ['Ingen internetanslutning', 'No internet connection', null, 'Ingen internetforbindelse', 'Keine Internetverbindung', 'Sin conexión a internet', 'Pas de connexion Internet', 'Geen internetverbinding', 'Ingen internettilkobling', 'Brak połączenia z internetem', 'Sem conexão com a internet', 'Sem ligação à internet', 'Nessuna connessione a Internet', 'Нет подключения к интернету', 'Ei internetyhteyttä', 'İnternet bağlantısı yok', 'Немає підключення до інтернету', 'インターネットに接続されていません', '인터넷 연결 없음', '无网络连接'],
  ['Öppna Fenlo i webben', 'Open Fenlo on the web', null, 'Åbn Fenlo på nettet', 'Fenlo im Web öffnen', 'Abrir Fenlo en la web', 'Ouvrir Fenlo sur le web', 'Fenlo openen op het web', 'Åpne Fenlo på nettet', 'Otwórz Fenlo w przeglądarce', 'Abrir o Fenlo na web', 'Abrir o Fenlo na web', 'Apri Fenlo sul web', 'Открыть Fenlo в браузере', 'Avaa Fenlo verkossa', "Fenlo'yu web'de aç", 'Відкрити Fenlo у браузері', 'WebでFenloを開く', '웹에서 Fenlo 열기', '在网页中打开 Fenlo'],
  ['Beta', 'Beta', null, 'Beta', 'Beta', 'Beta', 'Bêta', 'Bèta', 'Beta', 'Beta', 'Beta', 'Beta', 'Beta', 'Бета', 'Beta', 'Beta', 'Бета', 'ベータ', '베타', '测试版'],
  ['Huvudmeny', 'Main navigation', null, 'Hovedmenu', 'Hauptnavigation', 'Navegación principal', 'Navigation principale', 'Hoofdnavigatie', 'Hovedmeny', 'Nawigacja główna', 'Navegação principal', 'Navegação principal', 'Navigazione principale', 'Главное меню', 'Päävalikko', 'Ana menü', 'Головне меню', 'メインナビゲーション', '기본 탐색', '主导航'],
  ['Samtal', 'Conversations', null, 'Samtaler', 'Gespräche', 'Conversaciones', 'Conversations', 'Gesprekken', 'Samtaler', 'Rozmowy', 'Conversas', 'Conversas', 'Conversazioni', 'Разговоры', 'Keskustelut', 'Görüşmeler', 'Розмови', '会話', '대화', '对话'],
  ['Diktering', 'Dictation', null, 'Diktering', 'Diktat', 'Dictado', 'Dictée', 'Dicteren', 'Diktering', 'Dyktowanie', 'Ditado', 'Ditado', 'Dettatura', 'Диктовка', 'Sanelu', 'Dikte', 'Диктування', '音声入力', '받아쓰기', '听写'],
  ['Verktyg', 'Tools', null, 'Værktøjer', 'Werkzeuge', 'Herramientas', 'Outils', 'Hulpmiddelen', 'Verktøy', 'Narzędzia', 'Ferramentas', 'Ferramentas', 'Strumenti', 'Инструменты', 'Työkalut', 'Araçlar', 'Інструменти', 'ツール', '도구', '工具'],
  ['Snabbfraser', 'Snippets', null, 'Tekstbidder', 'Textbausteine', 'Fragmentos', 'Extraits', 'Tekstfragmenten', 'Tekstbiter', 'Fragmenty', 'Trechos', 'Excertos', 'Frammenti', 'Фрагменты', 'Tekstinpätkät', 'Parçacıklar', 'Фрагменти', 'スニペット', '스니펫', '片段'],
  ['Konto', 'Account', null, 'Konto', 'Konto', 'Cuenta', 'Compte', 'Account', 'Konto', 'Konto', 'Conta', 'Conta', 'Account', 'Аккаунт', 'Tili', 'Hesap', 'Обліковий запис', 'アカウント', '계정', '账户'],
  ['Vald arbetsyta', 'Selected workspace', null, 'Valgt arbejdsområde', 'Ausgewählter Arbeitsbereich', 'Espacio de trabajo seleccionado', 'Espace de travail sélectionné', 'Geselecteerde werkruimte', 'Valgt arbeidsområde', 'Wybrany obszar roboczy', 'Espaço de trabalho selecionado', 'Espaço de trabalho selecionado', 'Area di lavoro selezionata', 'Выбранное рабочее пространство', 'Valittu työtila', 'Seçili çalışma alanı', 'Вибраний робочий простір', '選択中のワークスペース', '선택한 워크스페이스', '已选工作区'],
  ['Inställningar', 'Settings', null, 'Indstillinger', 'Einstellungen', 'Configuración', 'Paramètres', 'Instellingen', 'Innstillinger', 'Ustawienia', 'Configurações', 'Definições', 'Impostazioni', 'Настройки', 'Asetukset', 'Ayarlar', 'Налаштування', '設定', '설정', '设置'],
  ['Bjud in användare', 'Invite user', null, 'Inviter bruger', 'Benutzer einladen', 'Invitar usuario', 'Inviter un utilisateur', 'Gebruiker uitnodigen', 'Inviter bruker', 'Zaproś użytkownika', 'Convidar usuário', 'Convidar utilizador', 'Invita utente', 'Пригласить пользователя', 'Kutsu käyttäjä', 'Kullanıcı davet et', 'Запросити користувача', 'ユーザーを招待', '사용자 초대', '邀请用户'],
  ['Hjälp', 'Help', null, 'Hjælp', 'Hilfe', 'Ayuda', 'Aide', 'Help', 'Hjelp', 'Pomoc', 'Ajuda', 'Ajuda', 'Aiuto', 'Справка', 'Ohje', 'Yardım', 'Довідка', 'ヘルプ', '도움말', '帮助'],
  ['Skaffa mobilappen', 'Get the mobile app', null, 'Hent mobilappen', 'Mobile App holen', 'Obtener la app móvil', "Obtenir l'application mobile", 'Download de mobiele app', 'Last ned mobilappen', 'Pobierz aplikację mobilną', 'Baixar o app para celular', 'Obter a aplicação móvel', "Scarica l'app mobile", 'Скачать мобильное приложение', 'Hanki mobiilisovellus', 'Mobil uygulamayı edinin', 'Завантажити мобільний застосунок', 'モバイルアプリを入手', '모바일 앱 받기', '获取移动应用'],
  ['Logga ut', 'Sign out', null, 'Log ud', 'Abmelden', 'Cerrar sesión', 'Se déconnecter', 'Afmelden', 'Logg ut', 'Wyloguj się', 'Sair', 'Terminar sessão', 'Esci', 'Выйти', 'Kirjaudu ulos', 'Oturumu kapat', 'Вийти', 'サインアウト', '로그아웃', '退出登录'],
  ['Text kopierad', 'Text copied', null, 'Tekst kopieret', 'Text kopiert', 'Texto copiado', 'Texte copié', 'Tekst gekopieerd', 'Tekst kopiert', 'Skopiowano tekst', 'Texto copiado', 'Texto copiado', 'Testo copiato', 'Текст скопирован', 'Teksti kopioitu', 'Metin kopyalandı', 'Текст скопійовано', 'テキストをコピーしました', '텍스트가 복사되었습니다', '文本已复制'],
  ['Kunde inte kopiera texten. Försök igen.', 'Could not copy the text. Try again.', null, 'Kunne ikke kopiere teksten. Prøv igen.', 'Der Text konnte nicht kopiert werden. Versuche es erneut.', 'No se pudo copiar el texto. Inténtalo de nuevo.', 'Impossible de copier le texte. Réessayez.', 'Kan de tekst niet kopiëren. Probeer het opnieuw.', 'Kunne ikke kopiere teksten. Prøv igjen.', 'Nie udało się skopiować tekstu. Spróbuj ponownie.', 'Não foi possível copiar o texto. Tente novamente.', 'Não foi possível copiar o texto. Tente novamente.', 'Impossibile copiare il testo. Riprova.', 'Не удалось скопировать текст. Попробуйте ещё раз.', 'Tekstin kopiointi epäonnistui. Yritä uudelleen.', 'Metin kopyalanamadı. Tekrar deneyin.', 'Не вдалося скопіювати текст. Спробуйте ще раз.', 'テキストをコピーできませんでした。もう一度お試しください。', '텍스트를 복사할 수 없습니다. 다시 시도하세요.', '无法复制文本。请重试。'],
  ['Arbetsytan kräver tvåfaktorsautentisering. Slå på den i webbläsaren för att fortsätta.', 'This workspace requires two-factor authentication. Turn it on in the browser to continue.', null, 'Arbejdsområdet kræver totrinsgodkendelse. Slå det til i browseren for at fortsætte.', 'Dieser Arbeitsbereich erfordert eine Zwei-Faktor-Authentifizierung. Aktiviere sie im Browser, um fortzufahren.', 'Este espacio de trabajo requiere autenticación en dos pasos. Actívala en el navegador para continuar.', "Cet espace de travail exige l'authentification à deux facteurs. Activez-la dans le navigateur pour continuer.", 'Deze werkruimte vereist tweestapsverificatie. Schakel deze in de browser in om door te gaan.', 'Arbeidsområdet krever tofaktorautentisering. Slå det på i nettleseren for å fortsette.', 'Ten obszar roboczy wymaga uwierzytelniania dwuskładnikowego. Włącz je w przeglądarce, aby kontynuować.', 'Este espaço de trabalho exige autenticação de dois fatores. Ative-a no navegador para continuar.', 'Este espaço de trabalho exige autenticação de dois fatores. Ative-a no navegador para continuar.', "Questa area di lavoro richiede l'autenticazione a due fattori. Attivala nel browser per continuare.", 'Для этого рабочего пространства нужна двухфакторная аутентификация. Включите её в браузере, чтобы продолжить.', 'Tämä työtila vaatii kaksivaiheisen tunnistautumisen. Ota se käyttöön selaimessa jatkaaksesi.', 'Bu çalışma alanı iki faktörlü kimlik doğrulama gerektiriyor. Devam etmek için tarayıcıda etkinleştirin.', 'Цей робочий простір вимагає двофакторної автентифікації. Увімкніть її в браузері, щоб продовжити.', 'このワークスペースでは2要素認証が必要です。続行するにはブラウザで有効にしてください。', '이 워크스페이스는 2단계 인증이 필요합니다. 계속하려면 브라우저에서 켜세요.', '此工作区要求启用双重身份验证。请在浏览器中启用后继续。'],
  ['Arbetsytan kräver en annan inloggningsmetod. Byt inloggningsmetod i webbläsaren för att fortsätta.', 'This workspace requires a different sign-in method. Switch your sign-in method in the browser to continue.', null, 'Arbejdsområdet kræver en anden login-metode. Skift login-metode i browseren for at fortsætte.', 'Dieser Arbeitsbereich erfordert eine andere Anmeldemethode. Wechsle die Anmeldemethode im Browser, um fortzufahren.', 'Este espacio de trabajo requiere otro método de inicio de sesión. Cámbialo en el navegador para continuar.', 'Cet espace de travail exige une autre méthode de connexion. Changez de méthode dans le navigateur pour continuer.', 'Deze werkruimte vereist een andere aanmeldmethode. Wijzig je aanmeldmethode in de browser om door te gaan.', 'Arbeidsområdet krever en annen innloggingsmetode. Bytt innloggingsmetode i nettleseren for å fortsette.', 'Ten obszar roboczy wymaga innej metody logowania. Zmień metodę logowania w przeglądarce, aby kontynuować.', 'Este espaço de trabalho exige outro método de login. Troque o método de login no navegador para continuar.', 'Este espaço de trabalho exige outro método de início de sessão. Altere-o no navegador para continuar.', 'Questa area di lavoro richiede un metodo di accesso diverso. Cambialo nel browser per continuare.', 'Для этого рабочего пространства нужен другой способ входа. Смените его в браузере, чтобы продолжить.', 'Tämä työtila vaatii eri kirjautumistavan. Vaihda kirjautumistapa selaimessa jatkaaksesi.', 'Bu çalışma alanı farklı bir oturum açma yöntemi gerektiriyor. Devam etmek için tarayıcıda yönteminizi değiştirin.', 'Цей робочий простір вимагає іншого способу входу. Змініть його в браузері, щоб продовжити.', 'このワークスペースでは別のサインイン方法が必要です。続行するにはブラウザでサインイン方法を切り替えてください。', '이 워크스페이스는 다른 로그인 방법이 필요합니다. 계속하려면 브라우저에서 로그인 방법을 변경하세요.', '此工作区要求使用其他登录方式。请在浏览器中切换登录方式后继续。'],
  ['Håll inne <key>{{hotkey}}</key> medan du pratar. Släpp för att se texten.', 'Hold <key>{{hotkey}}</key> while you speak. Release to see the text.', null, 'Hold <key>{{hotkey}}</key> nede, mens du taler. Slip for at se teksten.', 'Halte <key>{{hotkey}}</key> gedrückt, während du sprichst. Lass los, um den Text zu sehen.', 'Mantén <key>{{hotkey}}</key> mientras hablas. Suelta para ver el texto.', 'Maintenez <key>{{hotkey}}</key> pendant que vous parlez. Relâchez pour voir le texte.', 'Houd <key>{{hotkey}}</key> ingedrukt terwijl je praat. Laat los om de tekst te zien.', 'Hold inne <key>{{hotkey}}</key> mens du snakker. Slipp for å se teksten.', 'Przytrzymaj <key>{{hotkey}}</key>, gdy mówisz. Puść, aby zobaczyć tekst.', 'Segure <key>{{hotkey}}</key> enquanto fala. Solte para ver o texto.', 'Mantenha <key>{{hotkey}}</key> premido enquanto fala. Solte para ver o texto.', 'Tieni premuto <key>{{hotkey}}</key> mentre parli. Rilascia per vedere il testo.', 'Удерживайте <key>{{hotkey}}</key>, пока говорите. Отпустите, чтобы увидеть текст.', 'Pidä <key>{{hotkey}}</key> painettuna puhuessasi. Vapauta nähdäksesi tekstin.', 'Konuşurken <key>{{hotkey}}</key> tuşunu basılı tutun. Metni görmek için bırakın.', 'Утримуйте <key>{{hotkey}}</key>, поки говорите. Відпустіть, щоб побачити текст.', '話している間 <key>{{hotkey}}</key> を押し続けます。離すとテキストが表示されます。', '말하는 동안 <key>{{hotkey}}</key> 키를 누르고 있으세요. 놓으면 텍스트가 표시됩니다.', '说话时按住 <key>{{hotkey}}</key>。松开即可查看文字。'],
];

/**
 * Texts with plural forms. Each language gives its forms in this order: one, few, many, other
 * (only the categories its plural rules have); where `many` is missing from a list for a language
 * that has it, the `other` form serves.
 */
type Forms = readonly string[];
const PLURAL_ROWS: [key: string, forms: Partial<Record<LanguageCode, Forms>>][] = [
  ['{{count}} avbrutna filer', {
    en: ['{{count}} canceled file', '{{count}} canceled files'],
    sv: ['{{count}} avbruten fil', '{{count}} avbrutna filer'],
    da: ['{{count}} annulleret fil', '{{count}} annullerede filer'],
    de: ['{{count}} abgebrochene Datei', '{{count}} abgebrochene Dateien'],
    es: ['{{count}} archivo cancelado', '{{count}} archivos cancelados'],
    fr: ['{{count}} fichier annulé', '{{count}} fichiers annulés'],
    nl: ['{{count}} geannuleerd bestand', '{{count}} geannuleerde bestanden'],
    no: ['{{count}} avbrutt fil', '{{count}} avbrutte filer'],
    pl: ['{{count}} anulowany plik', '{{count}} anulowane pliki', '{{count}} anulowanych plików', '{{count}} anulowanego pliku'],
    'pt-BR': ['{{count}} arquivo cancelado', '{{count}} arquivos cancelados'],
    'pt-PT': ['{{count}} ficheiro cancelado', '{{count}} ficheiros cancelados'],
    it: ['{{count}} file annullato', '{{count}} file annullati'],
    ru: ['{{count}} отменённый файл', '{{count}} отменённых файла', '{{count}} отменённых файлов', '{{count}} отменённого файла'],
    fi: ['{{count}} peruutettu tiedosto', '{{count}} peruutettua tiedostoa'],
    tr: ['{{count}} iptal edilen dosya', '{{count}} iptal edilen dosya'],
    uk: ['{{count}} скасований файл', '{{count}} скасовані файли', '{{count}} скасованих файлів', '{{count}} скасованого файлу'],
    ja: ['キャンセルされたファイル {{count}} 件'],
    ko: ['취소된 파일 {{count}}개'],
    zh: ['{{count}} 个已取消的文件', '{{count}} 个已取消的文件'],
  }],
  ['{{count}} inspelningar ej synkade', {
    en: ['{{count}} unsynced recording', '{{count}} unsynced recordings'],
    sv: ['{{count}} inspelning ej synkad', '{{count}} inspelningar ej synkade'],
    da: ['{{count}} optagelse ikke synkroniseret', '{{count}} optagelser ikke synkroniseret'],
    de: ['{{count}} nicht synchronisierte Aufnahme', '{{count}} nicht synchronisierte Aufnahmen'],
    es: ['{{count}} grabación sin sincronizar', '{{count}} grabaciones sin sincronizar'],
    fr: ['{{count}} enregistrement non synchronisé', '{{count}} enregistrements non synchronisés'],
    nl: ['{{count}} niet-gesynchroniseerde opname', '{{count}} niet-gesynchroniseerde opnamen'],
    no: ['{{count}} opptak ikke synkronisert', '{{count}} opptak ikke synkronisert'],
    pl: ['{{count}} niezsynchronizowane nagranie', '{{count}} niezsynchronizowane nagrania', '{{count}} niezsynchronizowanych nagrań', '{{count}} niezsynchronizowanego nagrania'],
    'pt-BR': ['{{count}} gravação não sincronizada', '{{count}} gravações não sincronizadas'],
    'pt-PT': ['{{count}} gravação não sincronizada', '{{count}} gravações não sincronizadas'],
    it: ['{{count}} registrazione non sincronizzata', '{{count}} registrazioni non sincronizzate'],
    ru: ['{{count}} несинхронизированная запись', '{{count}} несинхронизированные записи', '{{count}} несинхронизированных записей', '{{count}} несинхронизированной записи'],
    fi: ['{{count}} synkronoimaton tallenne', '{{count}} synkronoimatonta tallennetta'],
    tr: ['{{count}} eşitlenmemiş kayıt', '{{count}} eşitlenmemiş kayıt'],
    uk: ['{{count}} несинхронізований запис', '{{count}} несинхронізовані записи', '{{count}} несинхронізованих записів', '{{count}} несинхронізованого запису'],
    ja: ['未同期の録音 {{count}} 件'],
    ko: ['동기화되지 않은 녹음 {{count}}개'],
    zh: ['{{count}} 个未同步的录音', '{{count}} 个未同步的录音'],
  }],
  ['{{count}} sparade dikteringar på den här datorn', {
    en: ['{{count}} dictation saved on this computer', '{{count}} dictations saved on this computer'],
    sv: ['{{count}} sparad diktering på den här datorn', '{{count}} sparade dikteringar på den här datorn'],
    da: ['{{count}} gemt diktering på denne computer', '{{count}} gemte dikteringer på denne computer'],
    de: ['{{count}} gespeichertes Diktat auf diesem Computer', '{{count}} gespeicherte Diktate auf diesem Computer'],
    es: ['{{count}} dictado guardado en este equipo', '{{count}} dictados guardados en este equipo'],
    fr: ['{{count}} dictée enregistrée sur cet ordinateur', '{{count}} dictées enregistrées sur cet ordinateur'],
    nl: ['{{count}} dictaat opgeslagen op deze computer', '{{count}} dictaten opgeslagen op deze computer'],
    no: ['{{count}} lagret diktering på denne datamaskinen', '{{count}} lagrede dikteringer på denne datamaskinen'],
    pl: ['{{count}} dyktowanie zapisane na tym komputerze', '{{count}} dyktowania zapisane na tym komputerze', '{{count}} dyktowań zapisanych na tym komputerze', '{{count}} dyktowania zapisanego na tym komputerze'],
    'pt-BR': ['{{count}} ditado salvo neste computador', '{{count}} ditados salvos neste computador'],
    'pt-PT': ['{{count}} ditado guardado neste computador', '{{count}} ditados guardados neste computador'],
    it: ['{{count}} dettatura salvata su questo computer', '{{count}} dettature salvate su questo computer'],
    ru: ['{{count}} диктовка сохранена на этом компьютере', '{{count}} диктовки сохранены на этом компьютере', '{{count}} диктовок сохранено на этом компьютере', '{{count}} диктовки сохранено на этом компьютере'],
    fi: ['{{count}} sanelu tallennettu tälle tietokoneelle', '{{count}} sanelua tallennettu tälle tietokoneelle'],
    tr: ['Bu bilgisayarda kayıtlı {{count}} dikte', 'Bu bilgisayarda kayıtlı {{count}} dikte'],
    uk: ['{{count}} диктування збережено на цьому комп’ютері', '{{count}} диктування збережено на цьому комп’ютері', '{{count}} диктувань збережено на цьому комп’ютері', '{{count}} диктування збережено на цьому комп’ютері'],
    ja: ['このコンピューターに保存された音声入力 {{count}} 件'],
    ko: ['이 컴퓨터에 저장된 받아쓰기 {{count}}개'],
    zh: ['此电脑上保存了 {{count}} 条听写', '此电脑上保存了 {{count}} 条听写'],
  }],
  ['{{count}} typer', {
    en: ['{{count}} type', '{{count}} types'],
    sv: ['{{count}} typ', '{{count}} typer'],
    da: ['{{count}} type', '{{count}} typer'],
    de: ['{{count}} Typ', '{{count}} Typen'],
    es: ['{{count}} tipo', '{{count}} tipos'],
    fr: ['{{count}} type', '{{count}} types'],
    nl: ['{{count}} type', '{{count}} typen'],
    no: ['{{count}} type', '{{count}} typer'],
    pl: ['{{count}} typ', '{{count}} typy', '{{count}} typów', '{{count}} typu'],
    'pt-BR': ['{{count}} tipo', '{{count}} tipos'],
    'pt-PT': ['{{count}} tipo', '{{count}} tipos'],
    it: ['{{count}} tipo', '{{count}} tipi'],
    ru: ['{{count}} тип', '{{count}} типа', '{{count}} типов', '{{count}} типа'],
    fi: ['{{count}} tyyppi', '{{count}} tyyppiä'],
    tr: ['{{count}} tür', '{{count}} tür'],
    uk: ['{{count}} тип', '{{count}} типи', '{{count}} типів', '{{count}} типу'],
    ja: ['{{count}} 種類'],
    ko: ['{{count}}개 유형'],
    zh: ['{{count}} 种类型', '{{count}} 种类型'],
  }],
  ['{{count}} appar', {
    en: ['{{count}} app', '{{count}} apps'],
    sv: ['{{count}} app', '{{count}} appar'],
    da: ['{{count}} app', '{{count}} apps'],
    de: ['{{count}} App', '{{count}} Apps'],
    es: ['{{count}} aplicación', '{{count}} aplicaciones'],
    fr: ['{{count}} application', '{{count}} applications'],
    nl: ['{{count}} app', '{{count}} apps'],
    no: ['{{count}} app', '{{count}} apper'],
    pl: ['{{count}} aplikacja', '{{count}} aplikacje', '{{count}} aplikacji', '{{count}} aplikacji'],
    'pt-BR': ['{{count}} app', '{{count}} apps'],
    'pt-PT': ['{{count}} aplicação', '{{count}} aplicações'],
    it: ['{{count}} app', '{{count}} app'],
    ru: ['{{count}} приложение', '{{count}} приложения', '{{count}} приложений', '{{count}} приложения'],
    fi: ['{{count}} sovellus', '{{count}} sovellusta'],
    tr: ['{{count}} uygulama', '{{count}} uygulama'],
    uk: ['{{count}} застосунок', '{{count}} застосунки', '{{count}} застосунків', '{{count}} застосунку'],
    ja: ['{{count}} 個のアプリ'],
    ko: ['앱 {{count}}개'],
    zh: ['{{count}} 个应用', '{{count}} 个应用'],
  }],
  ['Detta tar bort {{count}} dikteringar som är äldre än den valda tiden permanent. Det går inte att ångra.', {
    en: ['This permanently deletes {{count}} dictation older than the selected period. This cannot be undone.', 'This permanently deletes {{count}} dictations older than the selected period. This cannot be undone.'],
    sv: ['Detta tar bort {{count}} diktering som är äldre än den valda tiden permanent. Det går inte att ångra.', 'Detta tar bort {{count}} dikteringar som är äldre än den valda tiden permanent. Det går inte att ångra.'],
    da: ['Dette sletter permanent {{count}} diktering, der er ældre end den valgte periode. Det kan ikke fortrydes.', 'Dette sletter permanent {{count}} dikteringer, der er ældre end den valgte periode. Det kan ikke fortrydes.'],
    de: ['Dadurch wird {{count}} Diktat, das älter als der gewählte Zeitraum ist, endgültig gelöscht. Dies kann nicht rückgängig gemacht werden.', 'Dadurch werden {{count}} Diktate, die älter als der gewählte Zeitraum sind, endgültig gelöscht. Dies kann nicht rückgängig gemacht werden.'],
    es: ['Esto elimina de forma permanente {{count}} dictado anterior al periodo seleccionado. No se puede deshacer.', 'Esto elimina de forma permanente {{count}} dictados anteriores al periodo seleccionado. No se puede deshacer.'],
    fr: ['Cela supprime définitivement {{count}} dictée antérieure à la période choisie. Cette action est irréversible.', 'Cela supprime définitivement {{count}} dictées antérieures à la période choisie. Cette action est irréversible.'],
    nl: ['Hiermee wordt {{count}} dictaat ouder dan de gekozen periode definitief verwijderd. Dit kan niet ongedaan worden gemaakt.', 'Hiermee worden {{count}} dictaten ouder dan de gekozen periode definitief verwijderd. Dit kan niet ongedaan worden gemaakt.'],
    no: ['Dette sletter permanent {{count}} diktering som er eldre enn valgt periode. Det kan ikke angres.', 'Dette sletter permanent {{count}} dikteringer som er eldre enn valgt periode. Det kan ikke angres.'],
    pl: ['Spowoduje to trwałe usunięcie {{count}} dyktowania starszego niż wybrany okres. Tego nie można cofnąć.', 'Spowoduje to trwałe usunięcie {{count}} dyktowań starszych niż wybrany okres. Tego nie można cofnąć.', 'Spowoduje to trwałe usunięcie {{count}} dyktowań starszych niż wybrany okres. Tego nie można cofnąć.', 'Spowoduje to trwałe usunięcie {{count}} dyktowania starszego niż wybrany okres. Tego nie można cofnąć.'],
    'pt-BR': ['Isto exclui permanentemente {{count}} ditado mais antigo que o período selecionado. Não é possível desfazer.', 'Isto exclui permanentemente {{count}} ditados mais antigos que o período selecionado. Não é possível desfazer.'],
    'pt-PT': ['Isto elimina permanentemente {{count}} ditado mais antigo do que o período selecionado. Não é possível anular.', 'Isto elimina permanentemente {{count}} ditados mais antigos do que o período selecionado. Não é possível anular.'],
    it: ['Questa operazione elimina definitivamente {{count}} dettatura più vecchia del periodo selezionato. Non può essere annullata.', 'Questa operazione elimina definitivamente {{count}} dettature più vecchie del periodo selezionato. Non può essere annullata.'],
    ru: ['Будет безвозвратно удалена {{count}} диктовка старше выбранного периода. Это действие нельзя отменить.', 'Будут безвозвратно удалены {{count}} диктовки старше выбранного периода. Это действие нельзя отменить.', 'Будут безвозвратно удалены {{count}} диктовок старше выбранного периода. Это действие нельзя отменить.', 'Будут безвозвратно удалены {{count}} диктовки старше выбранного периода. Это действие нельзя отменить.'],
    fi: ['Tämä poistaa pysyvästi {{count}} valittua ajanjaksoa vanhemman sanelun. Toimintoa ei voi kumota.', 'Tämä poistaa pysyvästi {{count}} valittua ajanjaksoa vanhempaa sanelua. Toimintoa ei voi kumota.'],
    tr: ['Bu işlem, seçilen süreden eski {{count}} dikteyi kalıcı olarak siler. Geri alınamaz.', 'Bu işlem, seçilen süreden eski {{count}} dikteyi kalıcı olarak siler. Geri alınamaz.'],
    uk: ['Буде остаточно видалено {{count}} диктування, старше за вибраний період. Цю дію не можна скасувати.', 'Буде остаточно видалено {{count}} диктування, старші за вибраний період. Цю дію не можна скасувати.', 'Буде остаточно видалено {{count}} диктувань, старших за вибраний період. Цю дію не можна скасувати.', 'Буде остаточно видалено {{count}} диктування, старшого за вибраний період. Цю дію не можна скасувати.'],
    ja: ['選択した期間より古い音声入力 {{count}} 件が完全に削除されます。この操作は元に戻せません。'],
    ko: ['선택한 기간보다 오래된 받아쓰기 {{count}}개가 영구적으로 삭제됩니다. 이 작업은 되돌릴 수 없습니다.'],
    zh: ['这将永久删除 {{count}} 条早于所选时间段的听写。此操作无法撤销。', '这将永久删除 {{count}} 条早于所选时间段的听写。此操作无法撤销。'],
  }],
];

/** Plural categories each language's forms are given for (see PLURAL_ROWS). */
const PLURAL_CATEGORIES: Record<LanguageCode, readonly string[]> = {
  en: ['one', 'other'], sv: ['one', 'other'], da: ['one', 'other'], de: ['one', 'other'], nl: ['one', 'other'],
  no: ['one', 'other'], fi: ['one', 'other'], tr: ['one', 'other'], zh: ['one', 'other'],
  es: ['one', 'other'], fr: ['one', 'other'], it: ['one', 'other'], 'pt-BR': ['one', 'other'], 'pt-PT': ['one', 'other'],
  pl: ['one', 'few', 'many', 'other'], ru: ['one', 'few', 'many', 'other'], uk: ['one', 'few', 'many', 'other'],
  ja: ['other'], ko: ['other'],
};
/** Languages whose rules also have `many` (large numbers), served by the `other` form. */
const MANY_FROM_OTHER = new Set<LanguageCode>(['es', 'fr', 'it', 'pt-BR', 'pt-PT']);

// Every feature's rows; a key given twice keeps its last row.
const ALL_ROWS: readonly Row[] = [...ROWS, ...SESSION_ROWS, ...DICTATION_ROWS, ...MEETING_ROWS, ...SETTINGS_ROWS, ...NOTES_ROWS, ...ONBOARDING_ROWS, ...HOME_ROWS, ...ANALYSIS_ROWS];

/** Keys given twice with different texts: the later row would silently replace the earlier one's translations. */
export function conflictingRows(rows: readonly Row[] = ALL_ROWS): string[] {
  const seen = new Map<string, string>();
  const conflicts = new Set<string>();
  for (const [key, ...texts] of rows) {
    const text = JSON.stringify(texts);
    const earlier = seen.get(key);
    if (earlier !== undefined && earlier !== text) conflicts.add(key);
    seen.set(key, text);
  }
  return [...conflicts];
}

function build(): Record<LanguageCode, Record<string, string>> {
  const maps = Object.fromEntries(ORDER.map((code) => [code, {} as Record<string, string>])) as Record<LanguageCode, Record<string, string>>;
  for (const [key, ...texts] of ALL_ROWS) {
    ORDER.forEach((code, i) => {
      const text = texts[i];
      if (text === null) maps[code][key] = key;
      else if (text !== undefined) maps[code][key] = text;
    });
  }
  for (const [key, byLanguage] of PLURAL_ROWS) {
    for (const code of ORDER) {
      const forms = byLanguage[code];
      if (!forms) continue;
      PLURAL_CATEGORIES[code].forEach((category, i) => {
        if (forms[i] !== undefined) maps[code][`${key}_${category}`] = forms[i]!;
      });
      if (MANY_FROM_OTHER.has(code) && forms[1] !== undefined) maps[code][`${key}_many`] = forms[1];
    }
  }
  return maps;
}

export const catalogue = build();

/** Keys looked up with a count (their forms carry the plural suffixes). */
export const PLURAL_KEYS: readonly string[] = PLURAL_ROWS.map(([key]) => key);
