// The messages of engine/shell/messages.def as a table, for the tests that
// check the catalogue against the list.
#pragma once

struct ListedMessage
{
    unsigned number;
    const char* name;
    const char* signature;
};

inline constexpr ListedMessage kListed[] = {
#define ZT_MESSAGE(number, name, signature) {number, #name, signature},
#include "engine/shell/messages.def"
#undef ZT_MESSAGE
};
