// The data interface's own names: each drep_* function hands its arguments unchanged to the
// legacy_drep_* function of the same suffix and returns its result unchanged.

#include <vantrel/datarep.h>

extern "C" {

// Plain pass-through layer with C linkage that adds no checks of its own, so the outcome for a
// NULL node, a wrong kind or exhausted memory is decided by the function behind each name.
Data* drep_createData(void)
{
    return legacy_drep_createData();
}

int drep_initializeHash(Data* node)
{
    return legacy_drep_initializeHash(node);
}

int drep_initializeScalar(Data* node, int scalarKind, const char* customTypeName)
{
    return legacy_drep_initializeScalar(node, scalarKind, customTypeName);
}

int drep_initializeList(Data* node)
{
    return legacy_drep_initializeList(node);
}

int drep_assignInt(Data* node, int value)
{
    return legacy_drep_assignInt(node, value);
}

int drep_getInt(const Data* node)
{
    return legacy_drep_getInt(node);
}

int drep_assignString(Data* node, const char* text)
{
    return legacy_drep_assignString(node, text);
}

const char* drep_getString(const Data* node)
{
    return legacy_drep_getString(node);
}

int drep_assignStringToCustom(Data* node, const char* text, const char* flag)
{
    return legacy_drep_assignStringToCustom(node, text, flag);
}

// The returned text is a block the caller must release with free; flag may be NULL when the custom
// flag is not wanted.
char* drep_getStringFromCustom(const Data* node, char* flag)
{
    return legacy_drep_getStringFromCustom(node, flag);
}

int drep_getStringFromCustomToBuf(const Data* node, char* buffer, int size)
{
    return legacy_drep_getStringFromCustomToBuf(node, buffer, size);
}

Data* drep_setHashValue(Data* hash, Data* value, const char* key)
{
    return legacy_drep_setHashValue(hash, value, key);
}

Data* drep_getHashValue(Data* hash, const char* key)
{
    return legacy_drep_getHashValue(hash, key);
}

// Start with previous as NULL, then pass back each returned value; NULL marks the end of the walk.
Data* drep_getNextToInHash(Data* hash, const Data* previous, const char** key)
{
    return legacy_drep_getNextToInHash(hash, previous, key);
}

int drep_deleteHashValue(Data* hash, const char* key)
{
    return legacy_drep_deleteHashValue(hash, key);
}

int drep_addToList(Data* list, Data* value)
{
    return legacy_drep_addToList(list, value);
}

Data* drep_getFirstOfList(Data* list)
{
    return legacy_drep_getFirstOfList(list);
}

Data* drep_getNextToInList(Data* list, const Data* previous)
{
    return legacy_drep_getNextToInList(list, previous);
}

int drep_deleteListItem(Data* list, Data* item)
{
    return legacy_drep_deleteListItem(list, item);
}

void drep_resetData(Data** handle)
{
    legacy_drep_resetData(handle);
}

void drep_recursiveClearData(Data* node)
{
    legacy_drep_recursiveClearData(node);
}

Data* drep_copyData(const Data* node)
{
    return legacy_drep_copyData(node);
}

void drep_recursivePrintData(const Data* node)
{
    legacy_drep_recursivePrintData(node);
}

const char* drep_getDatatypeName(const Data* node)
{
    return legacy_drep_getDatatypeName(node);
}

// Changes *value in place when it is out of bounds: with "range=1-5" a value of 9 becomes 5 and
// the result is -1.
int drep_verifyIntSetting(const char* bounds, int* value)
{
    return legacy_drep_verifyIntSetting(bounds, value);
}

int drep_byteToInt(const unsigned char* field, int* status)
{
    return legacy_drep_byteToInt(field, status);
}

// The block may be reallocated, so it must be NULL or come from malloc, and the caller must go on
// with the returned pointer. For -17 it holds 3, 0, then the three characters, 5 bytes in all.
unsigned char* drep_intToByte(int value, unsigned char* block, int* status)
{
    return legacy_drep_intToByte(value, block, status);
}

// The block returned on success belongs to the caller, who releases it with free.
unsigned char* drep_getBytesFromData(const Data* node, uint32_t* length)
{
    return legacy_drep_getBytesFromData(node, length);
}

// On failure the result is NULL and *consumed is left as it was.
Data* drep_buildDataFromBytes(const unsigned char* bytes, uint32_t* consumed)
{
    return legacy_drep_buildDataFromBytes(bytes, consumed);
}

} // extern "C"
