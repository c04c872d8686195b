// The numbers of the catalogue's messages, one constant kMsg<Name> each.
//
// messages.def lists every message of resources/ZT32.msp with its number, its
// name and its signature: the printf conversions its text carries, in order,
// each written as '%', its length modifier and its conversion letter (flags,
// width and precision left out), for example "%s%lu"; "script" marks a
// script message. Code names a message only through these constants, and a
// test checks the catalogue against the list in both languages.
#pragma once

#define ZT_MESSAGE(number, name, signature) constexpr unsigned kMsg##name = number;
#include "engine/shell/messages.def"
#undef ZT_MESSAGE
