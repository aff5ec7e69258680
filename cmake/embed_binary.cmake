# Writes a C++ file that holds INPUT's bytes as the array SYMBOL (and
# SYMBOL##Size), for freestanding images.
file(READ ${INPUT} bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include \"uefi/base.h\"\nextern const UINT8 ${SYMBOL}[];\nextern const UINTN ${SYMBOL}Size;\nalignas(16) constinit const UINT8 ${SYMBOL}[] = {${bytes}};\nconstinit const UINTN ${SYMBOL}Size = ${size};\n")
