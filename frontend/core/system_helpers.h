// Small system functions that the front-end's dialogs share: drive letters
// and free space (through the same drive-letter map the engine computes),
// flushing volumes before the engine works on them, the administrator check
// before a function that writes disks, the program's message box (texts and
// caption; the box itself is drawn by the UI through a handler), and the text
// filter for engine message texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/drive_map.h"

// ---- Drive letters -----------------------------------------------------

// Where the drive-letter map is read from. The default is the running
// system's mount table and sysfs without a letter list; the UI sets
// `workFolder` to its work folder at start-up (so that the engine's recorded
// letters count), tests point it at fixture files. `readVolumes` is not used:
// only the table, sysfs and statvfs of the mount points are read.
extern platform::DriveMapSources g_driveMapSources;

// The upper-case letter of `letter` ('c' and 'C' give 'C'; the byte's low 7
// bits count, as the drive functions have always taken it), or 0 when it is
// not 'A'..'Z'.
char NormalizeDriveLetter(char letter);

// The mount point of a letter from a fresh scan of the map; nullopt when the
// letter is not a letter or has no mounted file system.
std::optional<std::string> MountPointOfLetter(char letter);

// True when the letter has a mounted file system whose statvfs works.
bool IsDriveLetterReady(char letter);

// True when the folder (or file) `rootPath` exists; never prompts.
bool IsDriveReady(const std::string& rootPath);

// Free space of a letter's mount in 512-byte sectors: f_bavail x f_frsize /
// 512 from statvfs of its mount point. A character other than a letter gives
// 0 (there is no such drive); a letter without a mounted file system, or
// whose statvfs fails, gives nullopt: "unknown" - never a made-up value.
std::optional<uint64_t> GetFreeSpaceSectors(char letter);

// The same on a mount point (or any path inside a mount).
std::optional<uint64_t> FreeSpaceSectorsOfPath(const std::string& path);

// Flushes the file systems of the letters in `mask` (bit n = 'A' + n; bits 26
// to 31 are ignored): syncfs() on an O_RDONLY|O_DIRECTORY descriptor of each
// letter's mount point. The result has the bit of each letter whose flush
// succeeded; unmounted letters are skipped and their bit stays clear. Mask 0
// opens nothing and gives 0.
uint32_t FlushVolume(uint32_t mask);

// ---- Message box -------------------------------------------------------

// Message box flags and results, numbered as the front-end has always used
// them (the UI maps them to its toolkit).
constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbOkCancel = 0x1;
constexpr unsigned kMbYesNoCancel = 0x3;
constexpr unsigned kMbYesNo = 0x4;
constexpr unsigned kMbIconError = 0x10;
constexpr unsigned kMbIconQuestion = 0x20;
constexpr unsigned kMbIconWarning = 0x30;
constexpr unsigned kMbIconInformation = 0x40;
constexpr unsigned kMbSetForeground = 0x10000;
constexpr unsigned kMbTopMost = 0x40000;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// The prefix of every box caption and the longest title that keeps it.
constexpr const char kMsgBoxCaptionPrefix[] = "Vandrel - ";
constexpr size_t kMsgBoxMaxPrefixedTitle = 50;

// The caption of a box: "Vandrel - " + `title` when the title has at most 50
// characters (UTF-8 characters are counted, not bytes), else the title alone.
std::string MsgBoxCaption(const std::string& title);

// Cleans a front-end (UTF-8) box text or caption: the control bytes 0x01 to
// 0x0C except LF are removed; every other byte stays (so a UTF-8 lead byte
// 0xDA is never taken for the engine's colour escape).
std::string CleanUtf8Text(const std::string& text);

// What the UI shows: the cleaned text and caption and the flags. Returns the
// box's result (kIdOk, kIdYes, ...).
using MsgBoxHandler =
    std::function<int(const std::string& text, const std::string& caption, unsigned flags)>;

// Installs the handler that shows boxes (the UI at start-up, tests their
// recorder); an empty handler restores the default, which writes the caption
// and text to standard error and returns kIdOk for kMbOk boxes, else kIdCancel
// (or kIdNo for yes/no boxes).
void SetMsgBoxHandler(MsgBoxHandler handler);

// Shows a box: the caption of MsgBoxCaption(title), both texts through
// CleanUtf8Text, then the handler. Texts are UTF-8; engine (CP850) text goes
// through EngineTextToDisplay first.
int MsgBox(const std::string& text, const std::string& title, unsigned flags);

// ---- Engine text -------------------------------------------------------

// Cleans engine text (code page 850 bytes) in place: removes every byte 0x01
// to 0x0C except LF (0x0A), every 0xFD and 0xFE, and every colour escape 0xDA
// together with the byte after it (a 0xDA as the last byte is removed
// alone); with `dropBlanksAndHyphens`, every '-' and ' ' as well. CR, LF and
// all other bytes stay in their order.
void CleanText(std::string& text, bool dropBlanksAndHyphens = false);

// Engine text for a person: CleanText (flag off), then CP850 to UTF-8.
std::string EngineTextToDisplay(const std::string& cp850Text);

// ---- Administrator check -----------------------------------------------

// What the administrator check looks at.
struct AdminFacts
{
    uid_t effectiveUid = 0;
    bool pkexecInstalled = false;   // an executable "pkexec" on PATH or in /usr/bin, /bin
    bool ztDisksSet = false;        // ZT_DISKS is set
    std::string ztDisks;            // its value
};

// The facts of this process.
AdminFacts CurrentAdminFacts();

// True when the paths of a ZT_DISKS value are all regular files (disk-image
// files the user can open for reading and writing) and there is at least one.
bool ZtDisksNamesOnlyImages(const std::string& ztDisks);

// The decision: root, or pkexec can start the engine as root, or the engine
// only works on image files the user may write.
bool HasAdministratorRights(const AdminFacts& facts);

// Replaces the facts that IsAdministrator reads (tests); an empty probe
// restores CurrentAdminFacts.
using AdminProbe = std::function<AdminFacts()>;
void SetAdminProbe(AdminProbe probe);

// The caption and text of the box shown when the rights are missing.
extern const char kAdminMissingCaption[];
extern const char kAdminMissingText[];

// The check before a function that writes disks: HasAdministratorRights of the
// probe's facts; false shows the box (top-most, foreground) and returns
// false.
bool IsAdministrator();
