// Checking, cleaning, combining and relating paths.
//
// Local paths use '/' as separator and keep their case; a local path is
// absolute when it begins with '/'. Paths in the link's wire form use '\\'
// and may begin with a drive ("X:"). Every function takes the separator as
// its last parameter, '/' by default, so the link can pass kWireSeparator.
// Paths are engine text (code page 850); positions count bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

constexpr char kLocalSeparator = '/';
constexpr char kWireSeparator = '\\';

// Results of NormalisePath and ResolveRelativePathChecked.
constexpr int kPathOk = 0;
constexpr int kPathIllegal = 4;
// A caller reports an illegal path with kMsgIllegalPath (messages.h).

// Removes enclosing double quotes, trims bytes up to the blank at both ends
// and collapses separator runs, all in the caller's string; then true when the
// name is invalid: it holds a NUL; in the wire form, it holds '/'; it holds
// ':' anywhere but as its second byte, or more than one ':'; it holds '*' or
// '?' and wildcards are not allowed; it holds '<', '>' or '|'.
bool IsInvalidFileName(std::string& name, bool wildcardsAllowed, char sep = kLocalSeparator);

// Replaces every run of separators by one, in place; any length.
void CollapseBackslashes(std::string& path, char sep = kLocalSeparator);

// Keeps the path up to and including its last separator and returns true; a
// path without a separator becomes empty and false is returned.
bool RemoveLastPathElement(std::string& path, char sep = kLocalSeparator);

// The number of separators in the part of `path` beyond prefix.size(); 0 when
// the path is not longer than the prefix. At most 0xFFFF.
uint16_t CountPathLevelsAfter(const std::string& path, const std::string& prefix, char sep = kLocalSeparator);

// When the path is longer than the prefix, `tail` becomes the part of the
// path beyond prefix.size(); otherwise `tail` is left as it is.
void PathTailAfter(const std::string& path, const std::string& prefix, std::string& tail);

// Combines a relative path with a base folder. An empty relative path gives
// the base, and an absolute one (leading separator in the local form, a drive
// "X:" in the wire form) gives itself: true, the result is an input as given.
// Otherwise each leading "../" climbs one level of the base (a base with no
// separator left becomes empty and the climbing stops) and the result is the
// base, the rest of the relative path and a final separator: false.
// This form trusts its inputs; names from the link or a command file go
// through ResolveRelativePathChecked.
bool ResolveRelativePath(const std::string& base, const std::string& relative, std::string& result,
                         char sep = kLocalSeparator);

// Combines a base folder and a relative path that must stay inside the base.
// Refused (kPathIllegal, result unchanged) when the relative path is absolute
// (leading separator), names a drive (second byte ':'), holds a NUL (or, in
// the wire form, a '/'), or climbs with ".." above the base. "." and empty
// elements are dropped and ".." climbs back over the elements that the
// relative path itself added. On success (kPathOk) the result is the base with
// a final separator, the cleaned relative path and, unless that is empty, a
// final separator.
int ResolveRelativePathChecked(const std::string& base, const std::string& relative, std::string& result,
                               char sep = kLocalSeparator);

// Removes "/./" and "<element>/../" steps in place. The wire form (sep '\\')
// also turns each part before a removed step into lower case, as the wire
// paths are compared; the local form keeps case. A ".." that would climb above
// the first element (a drive, the root '/' of an absolute local path, or the
// first folder of a relative path) ends the work: `reportIllegal`, when given,
// gets the path as it stands (the caller reports kMsgIllegalPath), the path is
// left as far as it was normalised, and the result is kPathIllegal.
int NormalisePath(std::string& path, char sep = kLocalSeparator,
                  const std::function<void(const std::string&)>& reportIllegal = nullptr);

// The path of `to` relative to the folder `from`. Both get a final separator
// (in the caller's strings). When the paths share no more than their start (a
// drive in the wire form, nothing in the local form) the result is `to`. When
// their common folder equals `rootText` the result is a separator and the rest
// of `to`; otherwise one "../" per level of `from` below the common folder
// and the rest of `to`. Unless `keepRelative` is set, a `from` shorter than a
// drive root, or a result longer than `to`, gives `to`.
void MakeRelativePath(std::string& from, std::string& to, std::string& result, const std::string& rootText,
                      bool keepRelative, char sep = kLocalSeparator);

// The switch that selects long (1) or short (0) names in the attribute query.
extern uint8_t g_longFileNames;

// Sets g_longFileNames to 1 when it is not 0; called at the start of each run
// pass.
void NormaliseFlag();
