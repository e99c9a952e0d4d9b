// Localised texts: every control text, the title and the three messages in the eight
// languages, the README of the user's language, the version and copyright lines, the
// placeholder rules and the package key's values, including values that are too long, empty,
// of another type or without a terminator.
#include <cstring>

#include "LocalText.h"
#include "drvprop_test.h"

namespace drvprop_test {
namespace {

// One row of expectations: the language to set and the UTF-8 texts that LanguageTest compares with
// the program's UTF-16 output after Narrow. The comparison is exact, so line breaks, quotation
// marks and trailing blanks belong to the expected text.
struct Language {
    const char* name;
    LANGID ui;  // a region other than the table's own where the language has one
    const char* title;
    const char* group;
    const char* checkbox;
    const char* ok;
    const char* cancel;
    const char* readme;
    const char* inUse;      // 33090
    const char* reconnect;  // 33092
    const char* noDevice;   // 33100
    const char* readmeFile;
    const char* versionLine;  // for version 1.0.4.0
};

// The low ten bits of a LANGID name the language and the rest the region: 0x0807 is language 0x07
// with region 2, so a lookup that compares whole identifiers with one region per language would
// miss such rows. The Portuguese in-use message is the one without a line break, so don't even it
// out with the others.
const Language kLanguages[] = {
    {"German", 0x0807, "Tarsel Keyboard Treibereinstellungen", "MIDI-IN-Einstellung", "Leichte Last", "OK", "Abbrechen",
     "\"README\" anzeigen",
     "Gerät wird zur Zeit von einer anderen Anwendung verwendet.\nDamit die Änderungen wirksam werden, beenden Sie "
     "sämtliche Anwendungen und starten die Anwendung neu.",
     "Damit die Änderungen wirksam werden, entfernen Sie das Gerät und schließen es erneut an.",
     "Um Einstellungen vorzunehmen, schließen Sie das Gerät an und führen das Programm erneut aus.", "Readme_DE.htm",
     "Tarsel Keyboard-Treiber 1.0.4.0"},
    {"Spanish", 0x080A, "Tarsel Keyboard Configuración del controlador", "Configuración de MIDI IN", "Carga ligera",
     "Aceptar", "Cancelar", "Mostrar \"Léame\"",
     "Otra aplicación está utilizando el dispositivo.\nPara que la configuración surta efecto, cierre todas las "
     "aplicaciones y reinicie la aplicación.",
     "Para que los cambios surtan efecto, desconecte el dispositivo y conéctelo otra vez.",
     "Para configurar las opciones de funcionamiento, conecte el dispositivo y, a continuación, ejecútelo otra vez.",
     "Readme_ES.htm", "Controlador Tarsel Keyboard 1.0.4.0"},
    {"French", 0x0C0C, "Tarsel Keyboard Paramètres du pilote", "Réglage ENTRÉE MIDI", "Charge légère", "OK", "Annuler",
     "Afficher \"Lisezmoi\"",
     "Le périphérique est actuellement utilisé par une autre application.\nPour faire appliquer ces réglages, quittez "
     "toutes les autres applications, puis redémarrez celle-ci.",
     "Pour appliquer les modifications de réglages, déconnectez le périphérique et reconnectez-le à nouveau.",
     "Pour effectuer les réglages, connectez le périphérique, puis lancez l'exécution une nouvelle fois.",
     "Readme_FR.htm", "Pilote Tarsel Keyboard 1.0.4.0"},
    {"Italian", 0x0810, "Tarsel Keyboard Impostazioni del driver", "Impostazione MIDI IN", "Carico leggero", "OK",
     "Annulla", "Mostra \"Leggimi\"",
     "Dispositivo correntemente utilizzato da un'altra applicazione.\nPer rendere effettive le impostazioni, chiudere "
     "tutte le applicazioni e riavviare l'applicazione.",
     "Per rendere effettive le modifiche delle impostazioni, scollegare il dispositivo e ricollegarlo.",
     "Per effettuare le impostazioni, collegare il dispositivo e rieseguirlo.", "Readme_IT.htm",
     "Tarsel Keyboard Driver 1.0.4.0"},
    {"Dutch", 0x0813, "Tarsel Keyboard Stuurprogramma-instellingen", "MIDI IN-instelling", "Light Load", "OK",
     "Annuleren", "Toon \"README\"",
     "Apparaat wordt momenteel gebruikt door een andere toepassing.\nSluit alle toepassingen en start vervolgens de "
     "toepassing opnieuw op zodat de instellingen worden doorgevoerd.",
     "De wijzigingen van de instellingen worden pas doorgevoerd nadat u het apparaat hebt losgekoppeld en vervolgens "
     "opnieuw hebt aangesloten.",
     "Sluit het apparaat aan en voer vervolgens opnieuw uit om instellingen aan te maken.", "Readme_NL.htm",
     "Tarsel Keyboard Stuurprogramma 1.0.4.0"},
    {"Portuguese", 0x0416, "Tarsel Keyboard Configurações do Driver", "Configuração MIDI IN",
     "Economizador de Energia", "OK", "Cancelar", "Mostrar \"Leiame\"",
     "Dispositivo usado atualmente por outro aplicativo. Para que as configurações entrem em vigor, saia de todos "
     "esses aplicativos e reinicie o aplicativo.",
     "Para que as alterações feitas na configuração entrem em vigor, desconecte o dispositivo e conecte-o "
     "novamente.",
     "Para fazer ajustes, conecte o dispositivo e execute-o mais uma vez.", "Readme_PT.htm",
     "Tarsel Keyboard Driver 1.0.4.0"},
    {"English", 0x0409, "Tarsel Keyboard Driver Settings", "MIDI IN Setting", "Light Load", "OK", "Cancel",
     "Show \"README\"",
     "Device currently used by another application.\nTo have settings take effect, quit all such applications, then "
     "restart the application.",
     "To have settings changes take effect, disconnect the device, then connect again.",
     "To make settings, connect the device and then execute once again.", "Readme_EN.htm",
     "Tarsel Keyboard Driver 1.0.4.0"},
    {"Japanese", 0x0411, "Tarsel Keyboard Driver の設定", "MIDI入力の設定", "コンピュータ負荷を軽く", "OK",
     "キャンセル", "READMEを表示",
     "本機器を使用しているアプリケーションがあります。\n設定を有効にするには、本機器を使用している全てのアプリケーションを"
     "終了してから、アプリケーションを起動してください。",
     "設定を反映するにはUSBケーブルを挿しなおしてください。",
     "設定を行う場合は、機器を接続してから再度実行してください。", "Readme_JP.htm",
     "Tarsel Keyboard Driver 1.0.4.0"},
};

// Takes one row of kLanguages per test. The base fixture sets English in SetUp, so each test body
// has to call SetUiLanguage with the row's value before it starts the program.
class LanguageTest : public DrvPropTest, public testing::WithParamInterface<Language> {};

// Runs the program three times on one machine and checks afterwards. The records of message boxes
// and opened files add up over the runs, so their order in the checks below is the order of the
// runs.
TEST_P(LanguageTest, EveryTextComesFromTheUsersTable) {
    const Language& l = GetParam();
    InstallPackage();
    SetUiLanguage(l.ui);

    // The settings dialog, the reconnect message and the README.
    units::Attach(1, {.writeResults = {2}});
    // See copies the texts first and clicks README on the same idle point; OK follows on the next
    // one. The write result 2 is what should bring up the reconnect message.
    Seen settings;
    Queue(See(settings, Click(IDC_BTN_README)));
    Queue(Click(IDOK));
    RunProgram();
    // The in-use message: busy, and still busy 100 ms later.
    units::Attach(1, {.writeResults = {1, 1}});
    // The check box is left untouched: OK alone is expected to lead to the write and so to the
    // message.
    Queue(Click(IDOK));
    RunProgram();
    // The no-device dialog.
    units::Detach(1);
    // With the unit detached the same program takes its other path, and Enter closes that dialog
    // through its OK button.
    Seen noDevice;
    Queue(See(noDevice, PressEnter()));
    RunProgram();

    EXPECT_EQ(settings.title, l.title);
    EXPECT_EQ(settings.text, (std::map<int, std::string>{
                                 {IDC_GRP_MIDI_IN_SETTING, l.group},
                                 {IDC_CHK_LIGHT_LOAD, l.checkbox},
                                 {IDC_STC_VERSION, l.versionLine},
                                 {IDC_STC_COPYRIGHT, "Copyright (C) 2025 The KVMD420 authors"},
                                 {IDOK, l.ok},
                                 {IDCANCEL, l.cancel},
                                 {IDC_BTN_README, l.readme},
                             }));
    EXPECT_EQ(noDevice.title, l.title);
    EXPECT_EQ(noDevice.text, (std::map<int, std::string>{
                                 {IDOK, l.ok}, {IDC_STC_NODEV, l.noDevice}, {IDC_BTN_README, l.readme}}));
    // An assertion, not an expectation, because the next lines index the list. Two boxes in total
    // also show that the no-device run adds none: the first box comes from the run with result 2,
    // the second from the run with 1 and 1.
    ASSERT_EQ(MessageBoxes().size(), 2u);
    EXPECT_EQ(Narrow(MessageBoxes()[0].text), l.reconnect);
    EXPECT_EQ(Narrow(MessageBoxes()[1].text), l.inUse);
    for (const MessageBoxRecord& m : MessageBoxes()) EXPECT_EQ(Narrow(m.caption), " ");
    // README was clicked in the first run alone, so a second entry would mean that something else
    // opened a file.
    ASSERT_EQ(ShellExecutes().size(), 1u);
    EXPECT_EQ(Narrow(ShellExecutes()[0].file), std::string(kPackageFolder) + "\\Readme\\" + l.readmeFile);
}

// Only the README of the user's own language counts: with every other language's README in the
// folder the button is disabled in both dialogs (no fallback to another language, English
// included); with the user's README alone it is enabled and opens that file.
TEST_P(LanguageTest, ReadmeButtonFollowsOnlyTheUsersReadme) {
    const Language& l = GetParam();
    SetUiLanguage(l.ui);
    // The two values are set by hand because InstallPackage would also place the README of all
    // eight languages, and this test needs to choose the files itself.
    SetPackageValue("", kPackageFolder);
    SetPackageValue("version", "1.0.4.0");
    const std::string own = std::string(kPackageFolder) + "\\Readme\\" + l.readmeFile;
    for (bool ownPresent : {false, true}) {
        for (const char* code : {"EN", "DE", "ES", "FR", "IT", "NL", "PT", "JP"}) {
            const std::string file = std::string(kPackageFolder) + "\\Readme\\Readme_" + code + ".htm";
            // Adds a file when "is it the user's own" equals "should the own one be there". For
            // German with ownPresent false, Readme_DE.htm gives true == false and is removed,
            // while Readme_EN.htm gives false == false and is added. With ownPresent true both
            // turn round, which also clears away the files of the first pass.
            if ((file == own) == ownPresent) {
                AddFile(file);
            } else {
                RemoveFile(file);
            }
        }
        // The no-device dialog comes first, so no unit may be attached when this loop starts. The
        // Detach at its end restores that for the second pass of the outer loop.
        for (bool attached : {false, true}) {
            if (attached) units::Attach(1);
            // Starts as the opposite of the expected state, so a run in which no dialog appears
            // and the script never reads the button fails too.
            bool enabled = !ownPresent;
            // The state is read before the click, on the same idle point. The click is made even
            // when the button is disabled and must then have no effect; Escape ends the dialog in
            // either case.
            Queue(Inspect([&](Screen& s) { enabled = s.Enabled(IDC_BTN_README); },
                          [](Screen& s) {
                              s.Click(IDC_BTN_README);
                              s.PressEscape();
                          }));
            RunProgram();
            const char* dialog = attached ? "settings dialog" : "no-device dialog";
            EXPECT_EQ(enabled, ownPresent)
                << dialog << (ownPresent ? ", only the user's README" : ", every other README");
            if (attached) units::Detach(1);
        }
    }
    // Four runs each click once, but in two of them the button is disabled, which leaves two
    // opened files.
    ASSERT_EQ(ShellExecutes().size(), 2u) << "one click in each dialog opens the user's README";
    for (const auto& opened : ShellExecutes()) EXPECT_EQ(Narrow(opened.file), own);
}

// The row's name becomes the last part of the test name, as in
// Eight/LanguageTest.EveryTextComesFromTheUsersTable/German, so it has to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Eight, LanguageTest, testing::ValuesIn(kLanguages),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.name); });

// Calls the text functions directly, without starting the program. The user is the English one set
// by the base fixture unless a test changes that.
class TextsTest : public DrvPropTest {
protected:
    // The buffer is not cleared beforehand, so when there is no line to show BuildVersionLine
    // itself has to store the terminator; the tests that expect an empty string depend on it.
    static std::string VersionLine() {
        WCHAR line[KVSP_TEXT_CHARS];
        BuildVersionLine(line, KVSP_TEXT_CHARS);
        return Narrow(W(line));
    }
    // The control starts with a text of its own, so a line that was set to empty can be told from
    // one that was never set. It is destroyed again so that calls in a row leave no windows
    // behind.
    static std::string CopyrightLine() {
        HWND control = CreateTestWindow(u"template text", false);
        SetCopyrightLine(control);
        std::string text = Narrow(WindowText(control));
        DestroyWindow(control);
        return text;
    }
    // Stores the bytes as given, with no terminator added and no check that they suit the type. A
    // failing ASSERT_TRUE leaves only this helper, not the test that called it.
    static void SetRawValue(const char* name, uint32_t type, std::vector<uint8_t> bytes) {
        ASSERT_TRUE(kvsim::registry::SetValue(kPackageKey, name, type, std::move(bytes)));
    }
};

// An absent and an empty version differ: without a usable value the whole line is empty, while an
// empty value keeps the words and the blank before the number. The key and its value are added
// step by step, so the order of the checks matters.
TEST_F(TextsTest, VersionLine) {
    EXPECT_EQ(VersionLine(), "") << "no package key";
    kvsim::registry::CreateKey(kPackageKey);
    EXPECT_EQ(VersionLine(), "") << "no version value";
    struct Case {
        std::string value;
        std::string line;
    };
    const std::string v178(178, '9');  // 179 characters with the terminator: 358 bytes
    const Case cases[] = {
        {"", "Tarsel Keyboard Driver "},
        {"1.0.4.0", "Tarsel Keyboard Driver 1.0.4.0"},
        {v178, "Tarsel Keyboard Driver " + v178},
        {v178 + "9", ""},  // 360 bytes: absent
        {std::string(400, '9'), ""},
        {"__MODEL__", "Tarsel Keyboard Driver __MODEL__"},  // the model is put in first
        {"__VERSION__", "Tarsel Keyboard Driver __VERSION__"},  // not scanned again
    };
    // Each pass overwrites the same value, so an overlong value that follows a valid one must not
    // bring back the earlier line.
    for (const Case& c : cases) {
        SetPackageValue("version", c.value);
        EXPECT_EQ(VersionLine(), c.line) << c.value.size() << " characters";
    }
}

TEST_F(TextsTest, CopyrightLine) {
    const std::string notice = "Copyright (C) 2025 The KVMD420 authors";
    EXPECT_EQ(CopyrightLine(), notice) << "no package key";
    struct Case {
        std::string value;
        std::string line;
    };
    const Case cases[] = {
        {"", ""},  // an empty value empties the line
        {"(C) Someone Else", "(C) Someone Else"},
        {std::string(180, 'c'), notice},  // too long: absent
    };
    for (const Case& c : cases) {
        SetPackageValue("copyright", c.value);
        EXPECT_EQ(CopyrightLine(), c.line) << c.value;
    }
}

// In "____MODEL__" the placeholder matches at the third character, not at the first, so the two
// underscores before it are copied and "__M" comes out. An incomplete placeholder stays as it is.
TEST_F(TextsTest, PlaceholderReplacement) {
    struct Case {
        const WCHAR* text;
        const WCHAR* value;
        const char* out;
    };
    const Case cases[] = {
        {L"__MODEL__ Driver", L"M", "M Driver"},
        {L"__MODEL____MODEL__", L"M", "MM"},
        {L"____MODEL__", L"M", "__M"},
        {L"__MODEL_", L"M", "__MODEL_"},
        {L"a__MODEL__b", L"__MODEL__", "a__MODEL__b"},  // what is put in is not scanned again
        {L"__MODEL__", L"", ""},
        {L"", L"M", ""},
    };
    // The result counts the characters written without the terminator. Comparing it with strlen of
    // the UTF-8 text works because the expected texts are plain ASCII, one byte per character.
    for (const Case& c : cases) {
        WCHAR out[64];
        int n = ReplacePlaceholder(c.text, L"__MODEL__", c.value, out, 64);
        EXPECT_EQ(Narrow(W(out)), c.out) << Narrow(W(c.text));
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.out)));
    }
    // Five places hold four characters and the terminator. The return value is the 4 that were
    // stored, not the 13 of the full "Tarsel Driver".
    WCHAR small[5];
    EXPECT_EQ(ReplacePlaceholder(L"__MODEL__ Driver", L"__MODEL__", L"Tarsel", small, 5), 4);
    EXPECT_EQ(Narrow(W(small)), "Tars") << "cut to the buffer";
}

TEST_F(TextsTest, PackageValuesOfAnySizeAndType) {
    // One character longer than the largest value, which leaves room for a terminator after data
    // that brings none.
    WCHAR text[KVSP_PACKAGE_VALUE_BYTES / 2 + 1];
    EXPECT_FALSE(ReadPackageValue(L"version", text)) << "no key";
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> bytes;
        bool present;
        size_t length;  // characters up to the first zero
    };
    std::vector<uint8_t> noTerminator(358, 'a');  // 179 characters, none of them zero
    // The odd bytes are the upper halves of little-endian characters, so each one becomes 0x3061
    // and neither of its bytes is zero.
    for (size_t i = 1; i < noTerminator.size(); i += 2) noTerminator[i] = 0x30;
    // The 359th byte is the lower half of a 180th character. That half is not zero, so the
    // character counts and the terminator has to come after it.
    std::vector<uint8_t> odd = noTerminator;
    odd.push_back('b');
    // Size decides, not content: 359 bytes are present and 360 are absent, while no data at all is
    // a present, empty value. The four bytes stored as a number read as "12", hence length 2.
    const Case cases[] = {
        {"a number", REG_DWORD, {'1', 0, '2', 0}, true, 2},  // the type is not examined
        {"179 characters without a terminator", REG_SZ, noTerminator, true, 179},
        {"359 bytes", REG_SZ, odd, true, 180},
        {"360 bytes", REG_SZ, std::vector<uint8_t>(360, 'a'), false, 0},
        {"no data", REG_SZ, {}, true, 0},
    };
    for (const Case& c : cases) {
        SetRawValue("version", c.type, c.bytes);
        // Fills the buffer with non-zero bytes so that neither an earlier case nor a lucky zero
        // can pass for the terminator that ReadPackageValue must write, even for an absent value,
        // whose expected length is 0.
        std::memset(text, 0xFF, sizeof(text));
        EXPECT_EQ(ReadPackageValue(L"version", text) != FALSE, c.present) << c.what;
        size_t n = 0;
        while (n < KVSP_PACKAGE_VALUE_BYTES / 2 + 1 && text[n]) ++n;
        // The count above stops at the end of the buffer, so text without a terminator gives one
        // more than this limit and fails here instead of being read past its end.
        EXPECT_LE(n, static_cast<size_t>(KVSP_PACKAGE_VALUE_BYTES / 2)) << c.what << ": not terminated";
        EXPECT_EQ(n, c.length) << c.what;
    }
    // A null name reads the key's default value, the one SetPackageValue writes under the empty
    // name and the package folder is taken from.
    SetPackageValue("", "C:\\Pkg");
    EXPECT_TRUE(ReadPackageValue(nullptr, text));
    EXPECT_EQ(Narrow(W(text)), "C:\\Pkg");
}

// ReadmePath only builds a name from the folder and the language; ReadmeExists looks at the file
// system. The path is therefore expected to succeed before the file exists.
TEST_F(TextsTest, ReadmePathNeedsAFolderAndNamesAFile) {
    WCHAR path[KVSP_PATH_CHARS];
    EXPECT_FALSE(ReadmePath(path, KVSP_PATH_CHARS));
    SetPackageValue("", "");
    EXPECT_FALSE(ReadmePath(path, KVSP_PATH_CHARS)) << "empty folder";
    SetPackageValue("", kPackageFolder);
    ASSERT_TRUE(ReadmePath(path, KVSP_PATH_CHARS));
    const std::string readme = std::string(kPackageFolder) + "\\Readme\\Readme_EN.htm";
    EXPECT_EQ(Narrow(W(path)), readme);
    EXPECT_FALSE(ReadmeExists());
    AddFile(readme, true);
    EXPECT_FALSE(ReadmeExists()) << "a folder";
    // The folder has to go first, because a file of the same name can't be created while it is
    // there.
    RemoveFile(readme);
    AddFile(readme);
    EXPECT_TRUE(ReadmeExists());
    EXPECT_TRUE(OpenObjects().empty()) << "the search handle is closed";
    RemoveFile(readme);
    // With the file gone again, OpenReadme must check for itself and start nothing, even though
    // the path can still be built.
    OpenReadme();
    EXPECT_TRUE(ShellExecutes().empty());
}

}  // namespace
}  // namespace drvprop_test
