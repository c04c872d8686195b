// The message catalogue: every text the engine shows is a numbered message
// of one catalogue that holds English and German lines side by side.
//
// The catalogue source (ZT32.msp, code page 850, CR LF lines) travels packed
// in a container at the end of the program file; a program file without one
// falls back to a separate ZT32.msp in the program folder, which holds the
// same block chain without directory or trailer. Loading unpacks the whole
// source into memory once; GetMessageText then finds a message by its token
// through a small cache of four slots.
//
// Main thread only: the cache, the script state and the language are global.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 'G' (German) or 'E' (English); start-up and the command line set it.
extern char g_languageLetter;

// What GetMessageText gives for a message the catalogue does not hold.
extern const char* const kMsgNotFound;  // "NotFound"

// Loads the catalogue from the running program file (/proc/self/exe) or from
// ZT32.msp in programFolder (with or without a trailing '/'). 0 on success,
// 1 when there is neither, or when too little text was loaded.
int LoadMessageFile(const std::string& programFolder);

// LoadMessageFile with an explicit program file, for tests and the updater.
int LoadMessageFileFrom(const std::string& programFile, const std::string& programFolder);

// The steps of loading, for the updater and tests: LoadContainer allocates
// the 35,840-byte block buffer (2 when it cannot) and calls
// ReadCompressedContainer, which appends every unpacked block of the
// program file's container, or of the separate file, to the loaded text.
// 0 when loaded, 1 when there is neither; a damaged chain ends the engine.
int LoadContainer(const std::string& programFile, const std::string& programFolder);
struct BlockRef;
int ReadCompressedContainer(const BlockRef& buffer, const std::string& programFile,
                            const std::string& separateFile);

// Replaces the loaded catalogue by an unpacked source text and resets the
// cache (tests and tools; no size check).
void SetMessageSource(std::string sourceText);

// The unpacked source text as loaded.
const std::string& MessageSource();

// The text of the message whose token is key[0..2] (key[3] is NUL), in the
// current language, tokens inside it expanded; kMsgNotFound when there is no
// such message. A null key empties the cache and gives an empty text.
// Script messages give one line per call and then an empty text.
std::string GetMessageText(const char* key);

// GetMessageText for message `number`.
std::string GetMessageTextByNumber(unsigned number);

// Whether one of the four cache slots holds message `number` (tests).
bool IsMessageCached(unsigned number);
