// The installation check of the driver package, a test fixture of the Windows build (never part
// of the package). scripts/wine-package-check runs it under Wine in the build's prefix:
//
//   package_check install PACKAGE HARDWARE_ID PACKAGE_KEY VERSION
//       Opens PACKAGE\KVMD420.inf with the system's setupapi as a Windows 4 INF (a syntax error
//       fails), walks every section its models sections name and checks that each referenced
//       section, file and string exists, then installs the device's install section (files and
//       registry, with a software key of its own standing for the device's) and its services
//       section into the system, and checks what the installation left: the service key, the
//       package key HKCR\PACKAGE_KEY and the files.
//   package_check associate
//       Makes this program the one the shell starts to open an .htm file (shell-open below).
//   package_check shell-open PATH
//       Stands in for the program associated with .htm: records PATH in C:\kvmd420-shell.txt.
//   package_check dialog SECONDS
//       Waits for KVSP420's dialog (a top-level dialog with the README button 1035) and prints
//       its title and the texts of its version line (1033), copyright line (1032) and README
//       button with its state.
//   package_check readme SECONDS
//       Clicks the README button of that dialog and waits for the shell's request to reach the
//       stand-in; prints the path it was asked to open.
//   package_check close SECONDS
//       Closes that dialog as Escape does.
//
// Every line it prints is UTF-8; a failure is one "FAIL: ..." line and exit status 1.
#include <windows.h>
#include <setupapi.h>
#include <shlobj.h>
#include <initguid.h>
#include <devguid.h>
#include <ks.h>
#include <ksmedia.h>

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

namespace {

// Walks a driver package's INF, installs it and compares what arrived with the package; further
// commands work the settings dialog and catch what its README button asks the shell to open. wmain
// runs one command per process, so results pass between commands through the registry and the
// shell record: associate must come before readme, whose click starts this program again as
// shell-open. During install one Walk carries the open INF, the visited sections and the copied
// files through the nested checks. Fail counts and goes on; Install tests that count before it
// changes the system and again at the end.
constexpr int kText = 1024;
// Links two running processes: Readme deletes the old record and waits, and ShellOpen, started by
// the shell, writes the new one.
const wchar_t kShellRecord[] = L"C:\\kvmd420-shell.txt";
// The device's software key as the device installer would make it for the first unit of the
// MEDIA class; HKR of the install section's registry entries.
const wchar_t kSoftwareKey[] =
    L"System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000";
// KSProxy's class identifier, which every kernel-streaming interface names as its CLSID.
const wchar_t kProxyClsid[] = L"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
// The languages of the README files, as their names spell them.
const wchar_t* const kReadmeLanguages[] = {L"EN", L"DE", L"ES", L"FR", L"IT", L"NL", L"PT", L"JP"};

// ---- output --------------------------------------------------------------------------------

void Write(const wchar_t* text) {
    // One UTF-16 unit takes at most 3 bytes in UTF-8, so the 1023 characters WriteLine can pass
    // need at most 3069 bytes plus the terminator. The length -1 makes n include that terminator,
    // which is why n - 1 bytes are written.
    char utf8[4 * kText];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof(utf8), nullptr, nullptr);
    if (n > 0) fwrite(utf8, 1, static_cast<size_t>(n - 1), stdout);
    fflush(stdout);
}

// A message longer than 1023 characters is cut. _vsnwprintf writes no terminator when the text
// fills the room it was given, so the last element is set by hand.
void WriteLine(const wchar_t* prefix, const wchar_t* format, va_list args) {
    wchar_t text[kText];
    _vsnwprintf(text, kText - 1, format, args);
    text[kText - 1] = 0;
    Write(prefix);
    Write(text);
    Write(L"\n");
}

void Say(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(L"", format, args);
    va_end(args);
}

// Checks go on after a failure so that one run lists as many as it can; a function that cannot
// continue returns on its own.
int failures = 0;
void Fail(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(L"FAIL: ", format, args);
    va_end(args);
    ++failures;
}

// Ignores case, as INF section names, registry names and file names do. The version and GUID
// comparisons go through it too, so a GUID may be spelled in either case.
bool Same(const wchar_t* a, const wchar_t* b) { return lstrcmpiW(a, b) == 0; }

bool EndsWith(const wchar_t* text, const wchar_t* tail) {
    size_t n = wcslen(text), m = wcslen(tail);
    // The length is compared first; with a tail longer than the text, n - m would wrap round and
    // point outside it.
    return n >= m && Same(text + n - m, tail);
}

// Gives the braced form an INF uses, 38 characters, so the 64-character buffers of the callers
// have room for it and its terminator.
void FormatGuid(const GUID& g, wchar_t* out, size_t size) {
    _snwprintf(out, size, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
               static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
               g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// ---- the INF walk --------------------------------------------------------------------------

struct Walk {
    // Install opens and closes this handle; the walk only borrows it, as it does the package path.
    HINF inf;
    const wchar_t* package;
    wchar_t sections[128][64];  // every section checked, once each
    int sectionCount = 0;
    int files = 0;
    int registryLines = 0;
    int external = 0;  // sections of the system's INFs, named by Needs
    // Filled by CheckFile and read by CheckServices, so the copy sections must be walked before
    // the services. The names are those the files get on the system, because a service names its
    // binary that way.
    wchar_t copied[32][MAX_PATH];  // destination names of the files the package copies
    int copiedCount = 0;
};

// Index 0 is the key left of the equals sign and the values start at 1. The output is emptied
// first, so a caller that ignores the result finds an empty text for a field the line does not
// have.
bool Field(INFCONTEXT* line, DWORD index, wchar_t* out, DWORD size = kText) {
    out[0] = 0;
    return SetupGetStringFieldW(line, index, out, size, nullptr) != FALSE;
}

// Marks a section as checked; false when it was checked before.
bool FirstVisit(Walk& walk, const wchar_t* section) {
    // A section is entered in the list before its lines are read, in the order of the walk. Walked
    // makes the first call for a models section, and Install relies on finding that one in
    // sections[0].
    for (int i = 0; i < walk.sectionCount; ++i)
        if (Same(walk.sections[i], section)) return false;
    if (walk.sectionCount < 128) lstrcpynW(walk.sections[walk.sectionCount++], section, 64);
    return true;
}

// A section named by `from` must exist (it may be empty).
bool Exists(Walk& walk, const wchar_t* section, const wchar_t* from) {
    // The line count is -1 for a section the INF lacks and 0 for an empty one, so only a negative
    // count is a failure.
    if (SetupGetLineCountW(walk.inf, section) < 0) {
        Fail(L"[%ls] names section [%ls], which the INF does not have", from, section);
        return false;
    }
    return true;
}

// The first of Base.NTamd64, Base.NT and Base that exists, as the installer chooses.
bool Decorated(Walk& walk, const wchar_t* base, wchar_t* out) {
    // The most specific name comes first: if [X.NT] and [X] exist but [X.NTamd64] does not, the
    // result is X.NT. When none exists, the plain name is handed back, so that the caller's next
    // Exists reports it by name.
    const wchar_t* suffixes[] = {L".NTamd64", L".NT", L""};
    for (const wchar_t* suffix : suffixes) {
        _snwprintf(out, kText, L"%ls%ls", base, suffix);
        if (SetupGetLineCountW(walk.inf, out) >= 0) return true;
    }
    lstrcpynW(out, base, kText);
    return false;
}

// A value of a line in a section: Lookup(walk, "Version", "Class", out).
bool Lookup(Walk& walk, const wchar_t* section, const wchar_t* key, wchar_t* out) {
    // True means that the key and its first value were found, not that the value has text; callers
    // that need text also test value[0].
    INFCONTEXT line;
    out[0] = 0;
    return SetupFindFirstLineW(walk.inf, section, key, &line) && Field(&line, 1, out);
}

// Follows a file as the installer does: its line in SourceDisksFiles gives a disk number and a
// subfolder, and the disk's line in SourceDisksNames gives a path. The amd64 form of either
// section is tried first. The file must then exist in the package under its source name.
void CheckFile(Walk& walk, const wchar_t* copySection, const wchar_t* target, const wchar_t* source) {
    wchar_t disk[kText], subdir[kText], diskPath[kText], path[kText];
    INFCONTEXT line;
    if (!SetupFindFirstLineW(walk.inf, L"SourceDisksFiles.amd64", source, &line) &&
        !SetupFindFirstLineW(walk.inf, L"SourceDisksFiles", source, &line)) {
        Fail(L"[%ls] copies %ls, which [SourceDisksFiles] does not list", copySection, source);
        return;
    }
    Field(&line, 1, disk);
    Field(&line, 2, subdir);
    if (!SetupFindFirstLineW(walk.inf, L"SourceDisksNames.amd64", disk, &line) &&
        !SetupFindFirstLineW(walk.inf, L"SourceDisksNames", disk, &line)) {
        Fail(L"%ls lies on disk %ls, which [SourceDisksNames] does not list", source, disk);
        return;
    }
    Field(&line, 4, diskPath);
    // Empty parts leave out their backslash as well. With package P, no disk path, subfolder
    // Readme and source Readme_EN.htm, the result is P\Readme\Readme_EN.htm.
    _snwprintf(path, kText, L"%ls%ls%ls%ls%ls\\%ls", walk.package, diskPath[0] ? L"\\" : L"",
               diskPath, subdir[0] ? L"\\" : L"", subdir, source);
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Fail(L"%ls (copied by [%ls]) is not in the package: %ls", source, copySection, path);
        return;
    }
    ++walk.files;
    if (walk.copiedCount < 32) lstrcpynW(walk.copied[walk.copiedCount++], target, MAX_PATH);
}

void CheckCopySection(Walk& walk, const wchar_t* section, const wchar_t* from) {
    // Existence is tested before the visit, so a missing section is reported for every line that
    // names it, while an existing one is read once however many lines name it.
    if (!Exists(walk, section, from) || !FirstVisit(walk, section)) return;
    wchar_t dirs[kText];
    // A copy section's own entry takes precedence; DefaultDestDir serves the sections that have
    // none.
    if (!Lookup(walk, L"DestinationDirs", section, dirs) &&
        !Lookup(walk, L"DestinationDirs", L"DefaultDestDir", dirs))
        Fail(L"[DestinationDirs] has no folder for [%ls]", section);
    INFCONTEXT line;
    for (BOOL more = SetupFindFirstLineW(walk.inf, section, nullptr, &line); more;
         more = SetupFindNextLine(&line, &line)) {
        wchar_t target[kText], source[kText];
        Field(&line, 1, target);
        // A copy line gives the destination name first and the source name second. With the second
        // left out, the file keeps its name, so a line of just a.sys has a.sys as both target and
        // source.
        if (!Field(&line, 2, source) || !source[0]) lstrcpynW(source, target, kText);
        CheckFile(walk, section, target, source);
    }
}

void CheckRegistrySection(Walk& walk, const wchar_t* section, const wchar_t* from) {
    if (!Exists(walk, section, from) || !FirstVisit(walk, section)) return;
    INFCONTEXT line;
    // A null key matches every line, so this visits the section from its first line to its last;
    // the same context is used as input and output to step on. The other whole-section loops work
    // alike.
    for (BOOL more = SetupFindFirstLineW(walk.inf, section, nullptr, &line); more;
         more = SetupFindNextLine(&line, &line)) {
        wchar_t root[kText];
        Field(&line, 1, root);
        if (!Same(root, L"HKR") && !Same(root, L"HKCR") && !Same(root, L"HKLM") &&
            !Same(root, L"HKCU") && !Same(root, L"HKU"))
            Fail(L"[%ls]: registry root '%ls' is not one of HKR, HKCR, HKLM, HKCU, HKU", section, root);
        ++walk.registryLines;
    }
}

// The directives of an install section (the device's, an add-interface section ...).
void CheckInstallSection(Walk& walk, const wchar_t* section, const wchar_t* from) {
    if (!Exists(walk, section, from) || !FirstVisit(walk, section)) return;
    INFCONTEXT line;
    for (BOOL more = SetupFindFirstLineW(walk.inf, section, nullptr, &line); more;
         more = SetupFindNextLine(&line, &line)) {
        wchar_t directive[kText], value[kText];
        Field(&line, 0, directive);
        DWORD count = SetupGetFieldCount(&line);
        // One directive may name several sections, as in CopyFiles=A,B, and each value is followed
        // in turn. Field 0, read above, is the directive itself.
        for (DWORD i = 1; i <= count; ++i) {
            Field(&line, i, value);
            if (!value[0]) continue;
            if (Same(directive, L"CopyFiles")) {
                // A leading @ names a single file instead of a copy section, so there is no line
                // that could rename it: target and source are the same.
                if (value[0] == L'@')
                    CheckFile(walk, section, value + 1, value + 1);
                else
                    CheckCopySection(walk, value, section);
            } else if (Same(directive, L"AddReg") || Same(directive, L"DelReg")) {
                // DelReg sections have the same line form as AddReg sections, so both go through
                // one check and add to the same line count.
                CheckRegistrySection(walk, value, section);
            } else if (Same(directive, L"Include")) {
                // A system INF (ks.inf, wdmaudio.inf): Needs names its sections.
            } else if (Same(directive, L"Needs")) {
                // These sections belong to INFs of the system and not to this one, so looking them
                // up here would fail; they are counted for the summary only.
                ++walk.external;
            } else {
                Fail(L"[%ls]: directive %ls is not one this check knows", section, directive);
                // Leaves the values of this line, so an unknown directive is reported once and not
                // once for each value.
                break;
            }
        }
    }
}

// Must run after the install section has been walked, because the service's binary is looked up
// among the files already noted in walk.copied. An AddService line gives the service name in field
// 1 and its install section in field 3.
void CheckServices(Walk& walk, const wchar_t* section, const wchar_t* from) {
    if (!Exists(walk, section, from) || !FirstVisit(walk, section)) return;
    INFCONTEXT line;
    int services = 0;
    for (BOOL more = SetupFindFirstLineW(walk.inf, section, L"AddService", &line); more;
         more = SetupFindNextMatchLineW(&line, L"AddService", &line)) {
        wchar_t name[kText], install[kText], value[kText];
        Field(&line, 1, name);
        Field(&line, 3, install);
        ++services;
        if (!Exists(walk, install, section) || !FirstVisit(walk, install)) continue;
        const wchar_t* keys[] = {L"ServiceType", L"StartType", L"ErrorControl", L"ServiceBinary"};
        for (const wchar_t* key : keys)
            if (!Lookup(walk, install, key, value)) Fail(L"[%ls] has no %ls", install, key);
        Lookup(walk, install, L"ServiceBinary", value);
        // Only the last part of the path is compared with the copied names:
        // C:\windows\system32\drivers\KVMD420.sys gives KVMD420.sys. A value without a backslash
        // is taken whole.
        const wchar_t* file = wcsrchr(value, L'\\');
        file = file ? file + 1 : value;
        bool copied = false;
        for (int i = 0; i < walk.copiedCount; ++i) copied = copied || Same(walk.copied[i], file);
        if (!copied) Fail(L"service %ls runs %ls, which the package does not copy", name, value);
        if (Field(&line, 4, value) && value[0]) CheckRegistrySection(walk, value, section);
    }
    if (services == 0) Fail(L"[%ls] adds no service", section);
}

// The interfaces each subdevice must register, by reference string.
struct Wanted {
    const wchar_t* reference;
    const GUID* categories[2];
    // Counts per category rather than a flag, so that an interface registered twice shows as 2 and
    // a missing one as 0; both are failures.
    int found[2];
};

// Compares the AddInterface lines with a fixed list in both directions: a line that is not on the
// list fails at once, and an entry of the list that was not met exactly once fails at the end.
// Three references with two categories each make six expected lines.
void CheckInterfaces(Walk& walk, const wchar_t* section, const wchar_t* from) {
    if (!Exists(walk, section, from) || !FirstVisit(walk, section)) return;
    static const GUID audio = {STATIC_KSCATEGORY_AUDIO};
    static const GUID render = {STATIC_KSCATEGORY_RENDER};
    static const GUID capture = {STATIC_KSCATEGORY_CAPTURE};
    Wanted wanted[] = {{L"MidiOut1-1", {&audio, &render}, {0, 0}},
                       {L"MidiOut1-2", {&audio, &render}, {0, 0}},
                       {L"MidiIn1-1", {&audio, &capture}, {0, 0}}};
    INFCONTEXT line;
    for (BOOL more = SetupFindFirstLineW(walk.inf, section, L"AddInterface", &line); more;
         more = SetupFindNextMatchLineW(&line, L"AddInterface", &line)) {
        wchar_t category[kText], reference[kText], install[kText];
        Field(&line, 1, category);
        Field(&line, 2, reference);
        Field(&line, 3, install);
        bool known = false;
        for (Wanted& w : wanted) {
            if (!Same(w.reference, reference)) continue;
            for (int c = 0; c < 2; ++c) {
                wchar_t text[64];
                FormatGuid(*w.categories[c], text, 64);
                if (Same(text, category)) {
                    ++w.found[c];
                    known = true;
                }
            }
        }
        if (!known) Fail(L"[%ls]: interface %ls of '%ls' is not one a MIDI subdevice of this driver has",
                         section, category, reference);
        // Two categories may share one install section. Its directives are then checked only at
        // the first, but the friendly name and class test below runs for each interface line.
        CheckInstallSection(walk, install, section);
        // The interface's registry entries: a friendly name and KSProxy's class.
        INFCONTEXT add;
        wchar_t addReg[kText], name[kText], data[kText];
        bool friendly = false, proxy = false;
        // Reads the first section named by the first AddReg line, so both entries must stand in
        // that one to be found.
        if (SetupFindFirstLineW(walk.inf, install, L"AddReg", &add) && Field(&add, 1, addReg)) {
            INFCONTEXT entry;
            for (BOOL e = SetupFindFirstLineW(walk.inf, addReg, nullptr, &entry); e;
                 e = SetupFindNextLine(&entry, &entry)) {
                // A registry line is root, subkey, value name, flags, data, so the name is field 3
                // and the data field 5.
                Field(&entry, 3, name);
                Field(&entry, 5, data);
                friendly = friendly || (Same(name, L"FriendlyName") && data[0]);
                proxy = proxy || (Same(name, L"CLSID") && Same(data, kProxyClsid));
            }
        }
        if (!friendly) Fail(L"interface '%ls' (%ls) has no FriendlyName", reference, install);
        if (!proxy) Fail(L"interface '%ls' (%ls) has no CLSID %ls", reference, install, kProxyClsid);
    }
    for (Wanted& w : wanted)
        for (int c = 0; c < 2; ++c)
            if (w.found[c] != 1) {
                wchar_t text[64];
                FormatGuid(*w.categories[c], text, 64);
                Fail(L"subdevice %ls registers interface %ls %d times, want once", w.reference, text, w.found[c]);
            }
}

// Every %name% of the INF's text, except %<number>% (a folder) and %% (a percent sign), must be
// a key of [Strings]. Returns the number of names checked.
int CheckStrings(Walk& walk, const wchar_t* path) {
    // Reads the raw file because setupapi hands out values with the %name% parts already replaced.
    // One byte of the buffer is kept back for the terminator that ends the scan.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail(L"cannot read %ls", path);
        return 0;
    }
    static char text[1 << 16];
    DWORD size = 0;
    ReadFile(file, text, sizeof(text) - 1, &size, nullptr);
    CloseHandle(file);
    text[size] = 0;
    wchar_t seen[128][64];
    int names = 0, lineNumber = 1;
    bool comment = false, quoted = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            ++lineNumber;
            // Neither a comment nor a quoted text runs past the end of its line, so a stray quote
            // cannot affect the next one.
            comment = quoted = false;
            continue;
        }
        if (comment) continue;
        // A semicolon inside quotes is text and not a comment. Percent signs are looked at inside
        // quotes too, since names are replaced there as well.
        if (*p == '"') quoted = !quoted;
        if (*p == ';' && !quoted) comment = true;
        if (*p != '%') continue;
        const char* end = p + 1;
        while (*end && *end != '%' && *end != '\n') ++end;
        if (*end != '%') {
            Fail(L"KVMD420.inf line %d: a %% without its closing %%", lineNumber);
            // After an unclosed sign, opening and closing signs could no longer be told apart with
            // confidence, so the scan stops here.
            break;
        }
        wchar_t name[64] = {0};
        int length = static_cast<int>(end - p - 1);
        // Starts true for a non-empty name and falls at the first character that is no digit: %12%
        // stays a number and is skipped as a folder. A length of 0 is the doubled percent sign.
        bool number = length > 0;
        for (int i = 0; i < length && i < 63; ++i) {
            name[i] = static_cast<wchar_t>(p[1 + i]);
            number = number && p[1 + i] >= '0' && p[1 + i] <= '9';
        }
        // Moves on to the closing sign, and the loop's step then passes it; otherwise it would be
        // taken as the opening of another name.
        p = end;
        if (length == 0 || number) continue;
        bool again = false;
        for (int i = 0; i < names; ++i) again = again || Same(seen[i], name);
        if (again) continue;
        if (names < 128) lstrcpynW(seen[names++], name, 64);
        INFCONTEXT line;
        if (!SetupFindFirstLineW(walk.inf, L"Strings", name, &line))
            Fail(L"KVMD420.inf line %d: string %%%ls%% is not in [Strings]", lineNumber, name);
    }
    return names;
}

// Checks the version section first, then goes from each manufacturer to its models sections, from
// each device line to its install section, and from there to the parts that belong to it.
bool Walked(Walk& walk, const wchar_t* hardwareId) {
    wchar_t value[kText];
    GUID media = GUID_DEVCLASS_MEDIA;
    wchar_t mediaText[64];
    FormatGuid(media, mediaText, 64);
    if (!Lookup(walk, L"Version", L"Class", value) || !Same(value, L"MEDIA"))
        Fail(L"[Version] Class is '%ls', want MEDIA", value);
    if (!Lookup(walk, L"Version", L"ClassGuid", value) || !Same(value, mediaText))
        Fail(L"[Version] ClassGuid is '%ls', want %ls", value, mediaText);
    if (!Lookup(walk, L"Version", L"Provider", value) || !value[0]) Fail(L"[Version] has no Provider");
    INFCONTEXT line;
    wchar_t version[kText] = L"";
    // DriverVer is a date followed by the version, so the wanted value is field 2, which Lookup
    // does not read.
    if (SetupFindFirstLineW(walk.inf, L"Version", L"DriverVer", &line)) Field(&line, 2, version);
    if (!Same(version, L"1.0.4.0")) Fail(L"[Version] DriverVer gives version '%ls', want 1.0.4.0", version);
    if (!Lookup(walk, L"Version", L"CatalogFile", value) || !Same(value, L"KVMD420.cat"))
        Fail(L"[Version] CatalogFile is '%ls', want KVMD420.cat", value);

    int models = 0, devices = 0;
    bool matched = false;
    for (BOOL more = SetupFindFirstLineW(walk.inf, L"Manufacturer", nullptr, &line); more;
         more = SetupFindNextLine(&line, &line)) {
        wchar_t base[kText], decoration[kText], section[kText];
        Field(&line, 1, base);
        DWORD count = SetupGetFieldCount(&line);
        // With Base,NTamd64 the count is 2 and the loop starts at field 2, giving the section
        // Base.NTamd64. With Base alone the count is 1 and the single pass uses the undecorated
        // name.
        for (DWORD i = count > 1 ? 2 : 1; i <= count; ++i) {
            if (count > 1) {
                Field(&line, i, decoration);
                _snwprintf(section, kText, L"%ls.%ls", base, decoration);
            } else {
                lstrcpynW(section, base, kText);
            }
            if (!Exists(walk, section, L"Manufacturer") || !FirstVisit(walk, section)) continue;
            ++models;
            INFCONTEXT model;
            for (BOOL m = SetupFindFirstLineW(walk.inf, section, nullptr, &model); m;
                 m = SetupFindNextLine(&model, &model)) {
                wchar_t install[kText], id[kText], decorated[kText], part[kText];
                Field(&model, 1, install);
                Field(&model, 2, id);
                ++devices;
                // One matching line anywhere is enough, so the result is kept across sections and
                // judged after the loops.
                matched = matched || Same(id, hardwareId);
                Decorated(walk, install, decorated);
                CheckInstallSection(walk, decorated, section);
                // These names are built on the decorated one, such as X.NTamd64.Services. Services
                // and interfaces must exist and fail otherwise; the hardware part may be absent.
                // Services come after the install section above because they need its list of
                // copied files.
                const wchar_t* parts[] = {L".Services", L".Interfaces", L".HW"};
                for (const wchar_t* suffix : parts) {
                    _snwprintf(part, kText, L"%ls%ls", decorated, suffix);
                    if (Same(suffix, L".Services"))
                        CheckServices(walk, part, decorated);
                    else if (SetupGetLineCountW(walk.inf, part) < 0 && Same(suffix, L".HW"))
                        continue;  // optional
                    else if (Same(suffix, L".Interfaces"))
                        CheckInterfaces(walk, part, decorated);
                    else
                        CheckInstallSection(walk, part, decorated);
                }
            }
        }
    }
    if (models == 0) Fail(L"[Manufacturer] names no models section");
    if (!matched) Fail(L"no models line installs hardware ID %ls", hardwareId);
    Say(L"models: %d section(s), %d device(s), hardware ID %ls", models, devices, hardwareId);
    return failures == 0;
}

// ---- installation --------------------------------------------------------------------------

UINT CALLBACK QueueCallback(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2) {
    // The default callback would answer a copy error with a dialog box and wait for a user. Here
    // the error is recorded and the queue is aborted; other notifications go on to the default
    // handling.
    if (notification == SPFILENOTIFY_COPYERROR) {
        auto* path = reinterpret_cast<FILEPATHS_W*>(param1);
        Fail(L"copying %ls to %ls: error %u", path->Source, path->Target, path->Win32Error);
        return FILEOP_ABORT;
    }
    return SetupDefaultQueueCallbackW(context, notification, param1, param2);
}

// A null name reads the key's default value. The size is passed in bytes, not characters, and the
// last element is set to 0 because a registry string may be stored without its terminator. A
// REG_EXPAND_SZ text comes back with its variables unexpanded.
bool ReadString(HKEY root, const wchar_t* key, const wchar_t* name, wchar_t* out, DWORD chars) {
    HKEY handle;
    out[0] = 0;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD bytes = chars * sizeof(wchar_t), type = 0;
    LONG status = RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes);
    RegCloseKey(handle);
    out[chars - 1] = 0;
    return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
}

// When the key cannot be opened, the output is left as it was, so callers set it to 0 before they
// print it.
bool ReadNumber(HKEY root, const wchar_t* key, const wchar_t* name, DWORD* out) {
    HKEY handle;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD bytes = sizeof(*out), type = 0;
    LONG status = RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes);
    RegCloseKey(handle);
    return status == ERROR_SUCCESS && type == REG_DWORD;
}

// The two files hold the same bytes.
bool SameFile(const wchar_t* a, const wchar_t* b) {
    HANDLE fa = CreateFileW(a, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE fb = CreateFileW(b, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // A file that cannot be opened makes the result false, which lets one failure message cover
    // both a missing and a different file.
    bool same = fa != INVALID_HANDLE_VALUE && fb != INVALID_HANDLE_VALUE;
    static char ba[1 << 16], bb[1 << 16];
    // Both files are read in step, 64 KB at a time: 100000 equal bytes take reads of 65536, 34464
    // and 0, and the empty read ends the loop. Files of different length show up as different read
    // sizes.
    while (same) {
        DWORD na = 0, nb = 0;
        ReadFile(fa, ba, sizeof(ba), &na, nullptr);
        ReadFile(fb, bb, sizeof(bb), &nb, nullptr);
        same = na == nb && memcmp(ba, bb, na) == 0;
        if (na == 0) break;
    }
    if (fa != INVALID_HANDLE_VALUE) CloseHandle(fa);
    if (fb != INVALID_HANDLE_VALUE) CloseHandle(fb);
    return same;
}

void WantInstalled(const wchar_t* installed, const wchar_t* original) {
    if (!SameFile(installed, original)) Fail(L"%ls is missing or differs from the package's %ls", installed, original);
}

int Install(const wchar_t* package, const wchar_t* hardwareId, const wchar_t* packageKey,
            const wchar_t* wantVersion) {
    wchar_t path[kText];
    _snwprintf(path, kText, L"%ls\\KVMD420.inf", package);
    UINT errorLine = 0;
    HINF inf = SetupOpenInfFileW(path, nullptr, INF_STYLE_WIN4, &errorLine);
    if (inf == INVALID_HANDLE_VALUE) {
        Fail(L"SetupOpenInfFile(%ls) as a Windows 4 INF: error 0x%lx at line %u", path, GetLastError(), errorLine);
        return 1;
    }
    Walk walk;
    walk.inf = inf;
    walk.package = package;
    // The result is not used here, so that the string check also runs and its failures are listed
    // together with those of the walk.
    Walked(walk, hardwareId);
    int strings = CheckStrings(walk, path);
    Say(L"INF check: %d sections, %d files, %d strings, %d registry lines checked; %d section(s) of the "
        L"system's INFs named by Needs (not in this system)",
        walk.sectionCount, walk.files, strings, walk.registryLines, walk.external);
    // Nothing has been installed up to this point, so a package that fails the walk leaves the
    // system as it was. Passing also proves that a models section exists, which the use of
    // sections[0] below needs.
    if (failures) return 1;

    // The device's install section, as the device installer runs it for the unit.
    INFCONTEXT line;
    wchar_t install[kText], decorated[kText], services[kText];
    SetupFindFirstLineW(inf, walk.sections[0], nullptr, &line);  // the first models section
    Field(&line, 1, install);
    Decorated(walk, install, decorated);
    _snwprintf(services, kText, L"%ls.Services", decorated);
    HKEY software;
    // Handed to the installer as the root that HKR stands for. It stays open until the MIDI driver
    // entry below it has been read back.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSoftwareKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &software,
                        nullptr) != ERROR_SUCCESS) {
        Fail(L"cannot create the device's software key");
        return 1;
    }
    // The context that QueueCallback passes on to the default handling; it must live until the
    // installation call has returned.
    PVOID queue = SetupInitDefaultQueueCallback(nullptr);
    if (!SetupInstallFromInfSectionW(nullptr, inf, decorated, SPINST_FILES | SPINST_REGISTRY, software, package,
                                     SP_COPY_NEWER_OR_SAME, QueueCallback, queue, nullptr, nullptr))
        Fail(L"SetupInstallFromInfSection(%ls): error 0x%lx", decorated, GetLastError());
    // A failure above does not return, so this context and the INF are still released, and the
    // checks that follow show how far the installation got.
    SetupTermDefaultQueueCallback(queue);
    if (!SetupInstallServicesFromInfSectionW(inf, services, 0))
        Fail(L"SetupInstallServicesFromInfSection(%ls): error 0x%lx", services, GetLastError());
    SetupCloseInfFile(inf);
    Say(L"installed [%ls] (files, registry) and [%ls]", decorated, services);

    // The service key.
    const wchar_t* serviceKey = L"System\\CurrentControlSet\\Services\\KVMD420";
    DWORD type = 0, start = 0, errors = 0;
    wchar_t image[kText];
    if (!ReadNumber(HKEY_LOCAL_MACHINE, serviceKey, L"Type", &type) || type != SERVICE_KERNEL_DRIVER)
        Fail(L"service KVMD420: Type %lu, want 1 (kernel driver)", type);
    if (!ReadNumber(HKEY_LOCAL_MACHINE, serviceKey, L"Start", &start) || start != SERVICE_DEMAND_START)
        Fail(L"service KVMD420: Start %lu, want 3 (demand start)", start);
    // Read for the summary line alone; no value is demanded of it.
    ReadNumber(HKEY_LOCAL_MACHINE, serviceKey, L"ErrorControl", &errors);
    // Only the end of the path is compared, because the part before system32 can be written in
    // several ways, such as a variable or a full folder.
    if (!ReadString(HKEY_LOCAL_MACHINE, serviceKey, L"ImagePath", image, kText) ||
        !EndsWith(image, L"\\system32\\drivers\\KVMD420.sys"))
        Fail(L"service KVMD420: ImagePath '%ls', want the drivers folder's KVMD420.sys", image);
    Say(L"service key HKLM\\%ls: Type %lu, Start %lu, ErrorControl %lu, ImagePath %ls", serviceKey, type, start,
        errors, image);

    // The package key and the files.
    wchar_t folder[kText], version[kText], copyright[kText], programFiles[MAX_PATH], want[kText];
    bool haveFolder = ReadString(HKEY_CLASSES_ROOT, packageKey, nullptr, folder, kText);
    bool haveVersion = ReadString(HKEY_CLASSES_ROOT, packageKey, L"version", version, kText);
    bool haveCopyright = ReadString(HKEY_CLASSES_ROOT, packageKey, L"copyright", copyright, kText);
    SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles);
    if (!haveFolder || !folder[0]) Fail(L"package key HKCR\\%ls: no default value (the package folder)", packageKey);
    if (!haveVersion || !Same(version, wantVersion))
        Fail(L"package key HKCR\\%ls: version '%ls', want '%ls'", packageKey, version, wantVersion);
    if (!haveCopyright || !copyright[0]) Fail(L"package key HKCR\\%ls: no copyright", packageKey);
    // Compares as many characters as the program folder has: for C:\Program Files that is the
    // first 16. Unlike Same, this comparison minds case.
    if (haveFolder && wcsncmp(folder, programFiles, wcslen(programFiles)) != 0)
        Fail(L"package folder %ls is not under %ls", folder, programFiles);
    Say(L"package key HKCR\\%ls: (default) = %ls, version = %ls, copyright = %ls", packageKey, folder, version,
        copyright);

    wchar_t system[MAX_PATH], original[kText];
    GetSystemDirectoryW(system, MAX_PATH);
    _snwprintf(want, kText, L"%ls\\drivers\\KVMD420.sys", system);
    _snwprintf(original, kText, L"%ls\\KVMD420.sys", package);
    WantInstalled(want, original);
    // Starts at 1 for the driver just compared. With the package folder known, KVSP420.exe and the
    // 8 README files bring it to 10; without it there is no place to look for them.
    int files = 1, readmes = 0;
    if (haveFolder) {
        _snwprintf(want, kText, L"%ls\\KVSP420.exe", folder);
        _snwprintf(original, kText, L"%ls\\KVSP420.exe", package);
        WantInstalled(want, original);
        ++files;
        for (const wchar_t* language : kReadmeLanguages) {
            _snwprintf(want, kText, L"%ls\\Readme\\Readme_%ls.htm", folder, language);
            _snwprintf(original, kText, L"%ls\\Readme\\Readme_%ls.htm", package, language);
            WantInstalled(want, original);
            ++files;
            ++readmes;
        }
    }
    wchar_t midi[kText];
    if (!ReadString(software, L"Drivers\\midi\\wdmaud.drv", L"Driver", midi, kText) || !Same(midi, L"wdmaud.drv"))
        Fail(L"the device's software key has no MIDI driver entry (Drivers\\midi\\wdmaud.drv)");
    RegCloseKey(software);
    Say(L"files in place: %d (the driver in %ls\\drivers, KVSP420.exe and %d README files in the package folder)",
        files, system, readmes);
    return failures ? 1 : 0;
}

// ---- the shell's stand-in ------------------------------------------------------------------

int Associate() {
    wchar_t self[MAX_PATH], command[kText];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The doubled percent sign leaves %1 in the command, which the shell replaces with the path.
    // The quotes keep a path with spaces together as one argument, as wmain accepts shell-open
    // only with exactly one.
    _snwprintf(command, kText, L"\"%ls\" shell-open \"%%1\"", self);
    // An entry under the user's own classes takes precedence over the machine's, so an older one
    // would hide the association made here.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\.htm");
    const wchar_t* progId = L"KVMD420.ReadmeProbe";
    HKEY key;
    bool ok = RegCreateKeyExW(HKEY_CLASSES_ROOT, L".htm", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
              ERROR_SUCCESS;
    // The extension's default value names a class, and that class's shell\open\command holds the
    // program to start. Sizes are in bytes and include the terminator, as REG_SZ data requires.
    ok = ok && RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId),
                              static_cast<DWORD>((wcslen(progId) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    if (ok) RegCloseKey(key);
    ok = ok && RegCreateKeyExW(HKEY_CLASSES_ROOT, L"KVMD420.ReadmeProbe\\shell\\open\\command", 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS;
    ok = ok && RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command),
                              static_cast<DWORD>((wcslen(command) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    if (ok) RegCloseKey(key);
    if (!ok) Fail(L"cannot associate .htm with the stand-in");
    return ok ? 0 : 1;
}

int ShellOpen(const wchar_t* path) {
    // Opened without sharing, so Readme cannot open the record until it is closed here and does
    // not read a half-written path.
    HANDLE file = CreateFileW(kShellRecord, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    char utf8[4 * kText];
    int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof(utf8), nullptr, nullptr);
    DWORD written = 0;
    if (n > 0) WriteFile(file, utf8, static_cast<DWORD>(n - 1), &written, nullptr);
    CloseHandle(file);
    return 0;
}

// ---- KVSP420's dialog ----------------------------------------------------------------------

BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
    wchar_t kind[64];
    // #32770 is the system's class for dialog boxes and is shared by many programs; the button
    // 1035, tested next, narrows it down. TRUE goes on to the next window, FALSE ends the search.
    if (!IsWindowVisible(window) || !GetClassNameW(window, kind, 64) || !Same(kind, L"#32770")) return TRUE;
    if (!GetDlgItem(window, 1035)) return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

HWND WaitForDialog(int seconds) {
    // Ten tries a second: 30 seconds give 300 tries. With 0, which _wtoi also returns for text
    // that is no number, there is no try and the wait fails at once.
    for (int i = 0; i < seconds * 10; ++i) {
        HWND found = nullptr;
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&found));
        if (found) return found;
        Sleep(100);
    }
    Fail(L"no KVSP420 dialog with a README button appeared in %d s", seconds);
    return nullptr;
}

void SayControl(HWND dialog, int id, const wchar_t* name) {
    HWND control = GetDlgItem(dialog, id);
    wchar_t text[kText] = L"";
    if (control) GetWindowTextW(control, text, kText);
    // A missing control is reported differently from one with an empty text, which prints nothing
    // after the equals sign.
    if (control)
        Say(L"%ls=%ls", name, text);
    else
        Say(L"%ls=(no control)", name);
}

int Dialog(int seconds) {
    HWND dialog = WaitForDialog(seconds);
    if (!dialog) return 1;
    wchar_t title[kText];
    GetWindowTextW(dialog, title, kText);
    Say(L"title=%ls", title);
    // The presence of a cancel button is what tells the two kinds of dialog apart.
    Say(L"kind=%ls", GetDlgItem(dialog, IDCANCEL) ? L"settings" : L"no-device");
    SayControl(dialog, 1033, L"version");
    SayControl(dialog, 1032, L"copyright");
    SayControl(dialog, 1035, L"readme");
    Say(L"readme_enabled=%ls", IsWindowEnabled(GetDlgItem(dialog, 1035)) ? L"yes" : L"no");
    return 0;
}

int Readme(int seconds) {
    HWND dialog = WaitForDialog(seconds);
    if (!dialog) return 1;
    HWND button = GetDlgItem(dialog, 1035);
    // Must come before the click: a record left by an earlier run would otherwise be taken as the
    // answer to this one.
    DeleteFileW(kShellRecord);
    if (!IsWindowEnabled(button)) {
        Fail(L"the README button is disabled");
        return 1;
    }
    // What a click on the button sends its dialog.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(1035, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    // A second wait of the same length, after the one for the dialog, so the command may take
    // about twice the seconds given. A record that is absent or still held by its writer fails to
    // open and is tried again.
    for (int i = 0; i < seconds * 10; ++i) {
        HANDLE file = CreateFileW(kShellRecord, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            char utf8[4 * kText];
            DWORD size = 0;
            ReadFile(file, utf8, sizeof(utf8) - 1, &size, nullptr);
            CloseHandle(file);
            // ShellOpen writes the path without a terminator, so one byte of the buffer is kept
            // back for it.
            utf8[size] = 0;
            wchar_t path[kText];
            MultiByteToWideChar(CP_UTF8, 0, utf8, -1, path, kText);
            Say(L"opened=%ls", path);
            // Whether the path is an existing file is printed and does not affect the exit status,
            // so the caller has to read this line.
            DWORD attributes = GetFileAttributesW(path);
            Say(L"opened_exists=%ls",
                attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) ? L"yes" : L"no");
            return 0;
        }
        Sleep(100);
    }
    Fail(L"the shell was not asked to open anything in %d s after the README click", seconds);
    return 1;
}

// What Escape does in the dialog: the cancel command, which closes it.
int Close(int seconds) {
    HWND dialog = WaitForDialog(seconds);
    if (!dialog) return 1;
    // The message is posted, so this returns without waiting for the dialog to go; exit status 0
    // means that the request was made, not that the window has closed.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return 0;
}

}  // namespace

// argc counts the program's own name, so install with its four arguments needs 6. A wrong count
// falls through to the usage line and status 2, which differs from the 1 of a failed check.
int wmain(int argc, wchar_t** argv) {
    if (argc == 6 && Same(argv[1], L"install")) return Install(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 2 && Same(argv[1], L"associate")) return Associate();
    if (argc == 3 && Same(argv[1], L"shell-open")) return ShellOpen(argv[2]);
    if (argc == 3 && Same(argv[1], L"dialog")) return Dialog(_wtoi(argv[2]));
    if (argc == 3 && Same(argv[1], L"readme")) return Readme(_wtoi(argv[2]));
    if (argc == 3 && Same(argv[1], L"close")) return Close(_wtoi(argv[2]));
    Fail(L"usage: package_check install PACKAGE HARDWARE_ID PACKAGE_KEY VERSION | associate | "
         L"shell-open PATH | dialog SECONDS | readme SECONDS | close SECONDS");
    return 2;
}
