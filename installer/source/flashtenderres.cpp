/*
 * Holds the program's message strings as UTF-16 literals, one row per language, and hands them out
 * by string-table block and language id. Each row pairs a LANGID with the 16 entries of block 9.
 * FlashTenderStringBlock scans the rows for the requested language and returns that row's entry
 * array. FlashTenderStringLanguages gives the matching list of LANGIDs in the same order. Both
 * lists sit in an unnamed namespace with static storage, so the pointers returned stay valid for
 * the whole run, and other files reach the data only through these two functions.
 */
#include "flashtenderres.h"

namespace {

// The one block number the table serves. The header maps an id to block id / 16 + 1. For the first
// message, 133 / 16 = 8 and 8 + 1 = 9; for the last, 140 / 16 = 8 also gives 9. All eight messages
// therefore share this single block, and no other block is stored.
constexpr uint32_t FLASHTENDER_MESSAGEBLOCK = 9;

// One language's copy of block 9. The entry index is the id minus 128, which is id % 16.
// IDS_FLASHTENDER_CONFIRM, 139, sits at index 11, and IDS_FLASHTENDER_TITLE, 133, at index 5.
struct FlashTenderStringTable {
    // The LANGID that FlashTenderStringBlock compares against. Each value appears again, in the
    // same position, in s_au16LangIds below.
    uint16_t u16LangId;
    // Exactly FLASHTENDER_BLOCKENTRIES pointers. The slots outside the message range hold u""
    // rather than null, so a caller can read any of the 16 without a null check and gets an empty
    // string for an unused id.
    const char16_t *apwszEntry[FLASHTENDER_BLOCKENTRIES];
};

// Block 9 holds ids 128 to 143; the messages are its entries 5 to 12.
// Every translation keeps the maker's name in 133 and exactly one "%s" in
// 139, and fits 499 bytes as UTF-8.
const FlashTenderStringTable s_aflashtenderstringtable[FLASHTENDER_LANGUAGES] = {
    {1028,
     {u"", u"", u"", u"", u"",
      u"Zorva 掃描器韌體",
      u"正在連線到掃描器。\n這可能需要幾分鐘。請稍候...",
      u"無法開啟裝置\n\n請確定掃描器已成功開機，而且 USB 纜線已穩固連接到掃描器和電腦。\n\n"
      u"如果問題仍然存在，請關閉掃描器並將電腦關機；然後開啟掃描器，等待其完成初始化，再啟動電腦，然後再試一次。",
      u"正在下載，請稍候，這可能需要一些時間...",
      u"下載成功\n\n請結束此應用程式，然後將掃描器關閉再重新開啟",
      u"下載失敗\n\n如需詳細資訊，請參閱使用者指南",
      u"下載韌體: %s \n\n確定要繼續嗎?",
      u"掃描器韌體",
      u"", u"", u""}},
    {1029,
     {u"", u"", u"", u"", u"",
      u"Firmware skeneru Zorva",
      u"Připojování ke skeneru.\nMůže to trvat několik minut. Čekejte prosím...",
      u"Zařízení nelze otevřít\n\nZkontrolujte, zda se skener úspěšně zapnul a zda je kabel USB pevně připojen "
      u"ke skeneru i k počítači.\n\nPokud problém přetrvává, vypněte skener a počítač. Potom zapněte skener, "
      u"počkejte na dokončení inicializace, spusťte počítač a akci opakujte.",
      u"Probíhá stahování, čekejte prosím, může to chvíli trvat...",
      u"Stahování proběhlo úspěšně\n\nUkončete tuto aplikaci a potom skener vypněte a znovu zapněte",
      u"Stahování se nezdařilo\n\nDalší informace naleznete v uživatelské příručce",
      u"Stáhnout firmware: %s \n\nOpravdu chcete pokračovat?",
      u"Firmware skeneru",
      u"", u"", u""}},
    {1031,
     {u"", u"", u"", u"", u"",
      u"Zorva Scanner-Firmware",
      u"Verbindung zum Scanner wird hergestellt.\nDies kann einige Minuten dauern. Bitte warten...",
      u"Gerät kann nicht geöffnet werden\n\nBitte stellen Sie sicher, dass der Scanner eingeschaltet ist und das "
      u"USB-Kabel fest mit Scanner und PC verbunden ist.\n\nBesteht das Problem weiterhin, schalten Sie Scanner "
      u"und PC aus; schalten Sie dann den Scanner ein, warten Sie das Ende der Initialisierung ab, starten Sie "
      u"den PC und versuchen Sie es erneut.",
      u"Download läuft, bitte warten. Dies kann eine Weile dauern...",
      u"Der Download war erfolgreich\n\nBitte beenden Sie diese Anwendung und schalten Sie den Scanner aus und "
      u"wieder ein",
      u"Download fehlgeschlagen\n\nWeitere Informationen finden Sie im Benutzerhandbuch",
      u"Firmware herunterladen: %s \n\nMöchten Sie wirklich fortfahren?",
      u"Scanner-Firmware",
      u"", u"", u""}},
    {1033,
     {u"", u"", u"", u"", u"",
      u"Zorva Scanner Firmware",
      u"Connecting to the scanner.\nThis may take a few minutes. Please wait...",
      u"Unable to Open Device\n\nPlease check to make sure the scanner has powered up successfully and that the "
      u"USB cable is securely attached to the scanner and the PC.\n\nIf you are still having a problem, then power "
      u"down the scanner and shutdown the PC; then power up the scanner, wait for it to finish initializing, and "
      u"then boot the PC, and try again.",
      u"Downloading, please wait as this may take a little while...",
      u"Download was successful\n\nPlease exit this application and then power cycle the scanner",
      u"Download failed\n\nRefer to the User's Guide for more information",
      u"Download Firmware: %s \n\nAre you sure you want to continue?",
      u"Scanner Firmware",
      u"", u"", u""}},
    {1034,
     {u"", u"", u"", u"", u"",
      u"Firmware del escáner Zorva",
      u"Conectando con el escáner.\nEsto puede tardar unos minutos. Espere...",
      u"No se puede abrir el dispositivo\n\nCompruebe que el escáner se ha encendido correctamente y que el cable "
      u"USB está bien conectado al escáner y al PC.\n\nSi el problema continúa, apague el escáner y el PC; a "
      u"continuación, encienda el escáner, espere a que termine de inicializarse, inicie el PC e inténtelo de "
      u"nuevo.",
      u"Descargando, espere, ya que esto puede tardar un poco...",
      u"La descarga se ha realizado correctamente\n\nSalga de esta aplicación y apague y vuelva a encender el "
      u"escáner",
      u"Error en la descarga\n\nConsulte la Guía del usuario para obtener más información",
      u"Descargar firmware: %s \n\n¿Seguro que desea continuar?",
      u"Firmware del escáner",
      u"", u"", u""}},
    {1036,
     {u"", u"", u"", u"", u"",
      u"Micrologiciel du scanner Zorva",
      u"Connexion au scanner.\nCette opération peut prendre quelques minutes. Veuillez patienter...",
      u"Impossible d'ouvrir le périphérique\n\nVérifiez que le scanner s'est correctement mis sous tension et que "
      u"le câble USB est bien branché au scanner et au PC.\n\nSi le problème persiste, mettez le scanner hors "
      u"tension et arrêtez le PC ; puis mettez le scanner sous tension, attendez la fin de son initialisation, "
      u"démarrez le PC et réessayez.",
      u"Téléchargement en cours, veuillez patienter, cela peut prendre un certain temps...",
      u"Le téléchargement a réussi\n\nQuittez cette application, puis éteignez et rallumez le scanner",
      u"Échec du téléchargement\n\nPour plus d'informations, reportez-vous au Guide de l'utilisateur",
      u"Télécharger le micrologiciel : %s \n\nVoulez-vous vraiment continuer ?",
      u"Micrologiciel du scanner",
      u"", u"", u""}},
    {1040,
     {u"", u"", u"", u"", u"",
      u"Firmware dello scanner Zorva",
      u"Connessione allo scanner in corso.\nL'operazione potrebbe richiedere alcuni minuti. Attendere...",
      u"Impossibile aprire il dispositivo\n\nVerificare che lo scanner sia stato acceso correttamente e che il cavo "
      u"USB sia collegato saldamente allo scanner e al PC.\n\nSe il problema persiste, spegnere lo scanner e "
      u"arrestare il PC; quindi accendere lo scanner, attendere il termine dell'inizializzazione, avviare il PC e "
      u"riprovare.",
      u"Download in corso, attendere: l'operazione potrebbe richiedere qualche istante...",
      u"Download completato correttamente\n\nChiudere questa applicazione, quindi spegnere e riaccendere lo scanner",
      u"Download non riuscito\n\nPer ulteriori informazioni, consultare la Guida dell'utente",
      u"Download del firmware: %s \n\nContinuare?",
      u"Firmware dello scanner",
      u"", u"", u""}},
    {1041,
     {u"", u"", u"", u"", u"",
      u"Zorva スキャナー ファームウェア",
      u"スキャナーに接続しています。\n数分かかる場合があります。お待ちください...",
      u"デバイスを開けません\n\nスキャナーの電源が入っていること、USB ケーブルがスキャナーと PC "
      u"にしっかり接続されていることを確認してください。\n\n問題が解決しない場合は、スキャナーと PC "
      u"の電源を切り、スキャナーの電源を入れて初期化の完了を待ってから PC を起動し、もう一度お試しください。",
      u"ダウンロードしています。時間がかかる場合があります。お待ちください...",
      u"ダウンロードが完了しました\n\nこのアプリケーションを終了してから、スキャナーの電源を入れ直してください",
      u"ダウンロードに失敗しました\n\n詳細についてはユーザーガイドを参照してください",
      u"ファームウェアのダウンロード: %s \n\n続行してもよろしいですか?",
      u"スキャナー ファームウェア",
      u"", u"", u""}},
    {1042,
     {u"", u"", u"", u"", u"",
      u"Zorva 스캐너 펌웨어",
      u"스캐너에 연결하는 중입니다.\n몇 분 정도 걸릴 수 있습니다. 잠시 기다려 주십시오...",
      u"장치를 열 수 없음\n\n스캐너 전원이 켜졌는지, USB 케이블이 스캐너와 PC에 단단히 연결되었는지 "
      u"확인하십시오.\n\n문제가 계속되면 스캐너와 PC를 끈 다음, 스캐너를 켜고 초기화가 끝나면 PC를 "
      u"부팅하여 다시 시도하십시오.",
      u"다운로드하는 중입니다. 시간이 걸릴 수 있으니 잠시 기다려 주십시오...",
      u"다운로드에 성공했습니다\n\n이 응용 프로그램을 종료한 다음 스캐너 전원을 껐다가 다시 켜십시오",
      u"다운로드하지 못했습니다\n\n자세한 내용은 사용 설명서를 참조하십시오",
      u"펌웨어 다운로드: %s \n\n계속하시겠습니까?",
      u"스캐너 펌웨어",
      u"", u"", u""}},
    {1043,
     {u"", u"", u"", u"", u"",
      u"Zorva-scannerfirmware",
      u"Verbinding maken met de scanner.\nDit kan enkele minuten duren. Even geduld...",
      u"Kan apparaat niet openen\n\nControleer of de scanner goed is opgestart en of de USB-kabel stevig is "
      u"aangesloten op de scanner en de pc.\n\nAls het probleem blijft bestaan, schakelt u de scanner uit en sluit "
      u"u de pc af; schakel daarna de scanner in, wacht tot deze klaar is met initialiseren, start de pc op en "
      u"probeer het opnieuw.",
      u"Bezig met downloaden. Even geduld, dit kan enige tijd duren...",
      u"Download is geslaagd\n\nSluit deze toepassing af en schakel de scanner uit en weer in",
      u"Download mislukt\n\nRaadpleeg de gebruikershandleiding voor meer informatie",
      u"Firmware downloaden: %s \n\nWeet u zeker dat u wilt doorgaan?",
      u"Scannerfirmware",
      u"", u"", u""}},
    {1046,
     {u"", u"", u"", u"", u"",
      u"Firmware do scanner Zorva",
      u"Conectando ao scanner.\nIsso pode levar alguns minutos. Aguarde...",
      u"Não é possível abrir o dispositivo\n\nVerifique se o scanner foi ligado corretamente e se o cabo USB está "
      u"bem conectado ao scanner e ao PC.\n\nSe o problema continuar, desligue o scanner e o PC; em seguida, ligue "
      u"o scanner, aguarde a conclusão da inicialização, ligue o PC e tente novamente.",
      u"Fazendo o download, aguarde, pois isso pode demorar um pouco...",
      u"O download foi concluído com êxito\n\nSaia deste aplicativo e desligue e ligue novamente o scanner",
      u"Falha no download\n\nConsulte o Guia do Usuário para obter mais informações",
      u"Fazer download do firmware: %s \n\nTem certeza de que deseja continuar?",
      u"Firmware do scanner",
      u"", u"", u""}},
    {1049,
     {u"", u"", u"", u"", u"",
      u"Микропрограмма сканера Zorva",
      u"Подключение к сканеру.\nЭто может занять несколько минут. Подождите...",
      u"Не удается открыть устройство\n\nУбедитесь, что сканер включен, а кабель USB надежно подключен к "
      u"сканеру и ПК.\n\nЕсли проблема не исчезла, выключите сканер и ПК, затем включите сканер, дождитесь "
      u"конца инициализации, включите ПК и повторите попытку.",
      u"Идет загрузка, подождите, это может занять некоторое время...",
      u"Загрузка выполнена успешно\n\nЗакройте это приложение, затем выключите и снова включите сканер",
      u"Сбой загрузки\n\nДополнительные сведения см. в руководстве пользователя",
      u"Загрузка микропрограммы: %s \n\nПродолжить?",
      u"Микропрограмма сканера",
      u"", u"", u""}},
    {1055,
     {u"", u"", u"", u"", u"",
      u"Zorva Tarayıcı Ürün Yazılımı",
      u"Tarayıcıya bağlanılıyor.\nBu işlem birkaç dakika sürebilir. Lütfen bekleyin...",
      u"Aygıt Açılamıyor\n\nLütfen tarayıcının açıldığından ve USB kablosunun tarayıcıya ve bilgisayara sıkıca "
      u"takılı olduğundan emin olun.\n\nSorun devam ederse tarayıcıyı ve bilgisayarı kapatın; ardından tarayıcıyı "
      u"açın, hazırlanmasının bitmesini bekleyin, bilgisayarı başlatın ve yeniden deneyin.",
      u"İndiriliyor, bu işlem biraz sürebileceğinden lütfen bekleyin...",
      u"İndirme başarılı oldu\n\nLütfen bu uygulamadan çıkın ve tarayıcıyı kapatıp yeniden açın",
      u"İndirme başarısız oldu\n\nDaha fazla bilgi için Kullanıcı Kılavuzu'na bakın",
      u"Ürün Yazılımını İndir: %s \n\nDevam etmek istediğinizden emin misiniz?",
      u"Tarayıcı Ürün Yazılımı",
      u"", u"", u""}},
    {2052,
     {u"", u"", u"", u"", u"",
      u"Zorva 扫描仪固件",
      u"正在连接扫描仪。\n这可能需要几分钟。请稍候...",
      u"无法打开设备\n\n请确保扫描仪已成功开机，并且 USB 电缆已牢固连接到扫描仪和电脑。\n\n"
      u"如果问题仍然存在，请关闭扫描仪并关闭电脑；然后打开扫描仪，等待其完成初始化，再启动电脑，然后重试。",
      u"正在下载，请稍候，这可能需要一段时间...",
      u"下载成功\n\n请退出此应用程序，然后关闭并重新打开扫描仪电源",
      u"下载失败\n\n有关详细信息，请参阅用户指南",
      u"下载固件: %s \n\n确定要继续吗?",
      u"扫描仪固件",
      u"", u"", u""}},
};

// The LANGIDs of the rows above, repeated in row order so FlashTenderStringLanguages can return
// them as a plain array. This list is kept by hand. Adding, removing or reordering a row of the
// string table means changing this list the same way, or the languages reported will not match the
// blocks that can be found. The array has no terminator; its length is FLASHTENDER_LANGUAGES.
const uint16_t s_au16LangIds[FLASHTENDER_LANGUAGES] = {1028, 1029, 1031, 1033, 1034, 1036, 1040,
                                                       1041, 1042, 1043, 1046, 1049, 1055, 2052};

} // namespace

// Returns the entry array of the first row whose LANGID equals a_u16LangId, provided a_u32Block is
// the message block. For example, block 9 with 1033 yields the row whose entry 11 is the English
// confirmation text. Block 8, or block 9 with a LANGID not in the table, yields null. The result
// points into static, read-only storage and holds exactly 16 pointers.
const char16_t *const *FlashTenderStringBlock(uint32_t a_u32Block, uint16_t a_u16LangId)
{
    // Any other block is refused before the language is looked at, so even a listed language
    // returns null for it.
    if (a_u32Block != FLASHTENDER_MESSAGEBLOCK) {
        return nullptr;
    }
    // Linear scan over the 14 rows. If two rows shared a LANGID, the earlier one would win, since
    // the loop stops at the first match.
    for (const FlashTenderStringTable &table : s_aflashtenderstringtable) {
        if (table.u16LangId == a_u16LangId) {
            // The array decays to a pointer to its first element, so the caller gets the row's own
            // storage, not a copy.
            return table.apwszEntry;
        }
    }
    // No row matched. There is no fallback to another language here, so choosing a default is left
    // to the caller.
    return nullptr;
}

// Gives the LANGIDs in table order so a caller can pick a language that FlashTenderStringBlock
// will accept. Read exactly FLASHTENDER_LANGUAGES values, as the array has no terminator.
const uint16_t *FlashTenderStringLanguages()
{
    // The same static array on every call, never null.
    return s_au16LangIds;
}
