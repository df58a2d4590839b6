/* libvantrel: data trees, custom scalars, their byte encoding and integer range settings.
 *
 * A Data node is empty (DATA_NONE), a scalar (DATA_SCALAR), an insertion-ordered list
 * (DATA_LIST) or an insertion-ordered string-keyed hash (DATA_HASH). Containers own the nodes
 * handed to them; a whole tree is released with legacy_drep_recursiveClearData on its root.
 * Results are 0 or -1 (or NULL); misuse of the list operations, of legacy_drep_getHashValue and
 * legacy_drep_getNextToInHash, and exhausted memory in the tree end the process through fatald.
 *
 * Custom scalars hold a value of one of the thirteen named types of customScalarTypes ("string",
 * "int", "ip", "eth_addr", eight word enumerations, "ipaddr"); only they can be copied and
 * byte-encoded. Memory comes from malloc; strings and blocks handed to the caller are released
 * with free. Every legacy_drep_* function that handles trees is also exported as drep_* with the
 * same arguments and behaviour.
 *
 * Blocking and locks: nothing here talks to a daemon or takes a lock of the library's; the calls
 * return as soon as their work in memory is done, except that legacy_drep_recursivePrintData
 * writes to standard output and waits as long as that takes the text (and misuse ends in
 * fatald, which writes to the system log first). */
#ifndef VANTREL_DATAREP_H
#define VANTREL_DATAREP_H

#include <vantrel/common.h>

#include <stdint.h>

VANTREL_BEGIN_DECLS

/* Node kinds (Data.kind). */
enum { DATA_NONE = 0, DATA_SCALAR = 1, DATA_LIST = 2, DATA_HASH = 3 };

/* Scalar kinds (Scalar.kind). */
enum { SCALAR_NONE = 0, SCALAR_INT = 1, SCALAR_STRING = 2, SCALAR_CUSTOM = 3 };

/* Number of rows of customScalarTypes. */
#define CUSTOM_SCALAR_TYPE_COUNT 13

/* The value inside a DATA_SCALAR node. SCALAR_INT keeps the int itself in data (as an intptr),
 * SCALAR_STRING an owned NUL-terminated copy (NULL before the first assignment), SCALAR_CUSTOM
 * the storage managed by the scalar_* operations. */
typedef struct Scalar {
    int32_t kind;
    void* data;
    uint32_t size;
    int32_t typeIndex;
} Scalar;

struct Data;

typedef struct HashEntry {
    struct HashEntry* next;
    char* key;
    struct Data* value;
} HashEntry;

typedef struct ListEntry {
    struct Data* value;
    struct ListEntry* next;
} ListEntry;

/* One tree node. For a list or a hash, content.list.first / content.hash.first is the head of
 * the chain (NULL when empty). Callers may read the chains; they change them only through the
 * legacy_drep_* operations, which also keep the other members of those two records (where the
 * last walk stopped, the tail of a list) up to date. */
typedef struct Data {
    int32_t kind;
    const char* typeName;
    union {
        Scalar scalar;
        struct {
            ListEntry* first;
            ListEntry* lastVisited;
            ListEntry* last;
        } list;
        struct {
            HashEntry* first;
            HashEntry* lastVisited;
        } hash;
    } content;
    char customFlag;
} Data;

/* One row of the custom type table. The storage is the scalar's (data, size) pair; every status
 * is 0 for success, -1 for failure and -2 for a buffer that is too small (strBufGet only).
 * enumValues is the row's own word list (NULL for the non-enumeration types). */
typedef struct CustomScalarType {
    void (*init)(void** data, uint32_t* size, int* status, const char* const* enumValues);
    const char* name;
    void (*destroy)(void** data, uint32_t* size, const char* const* enumValues);
    void (*set)(void** data, uint32_t* size, const void* bytes, uint32_t count, int* status,
                const char* const* enumValues);
    void (*strSet)(void** data, uint32_t* size, const char* text, int* status,
                   const char* const* enumValues);
    void (*strBufGet)(void** data, uint32_t* size, int* status, char* buffer, int* length,
                      const char* const* enumValues);
    char* (*strGet)(void** data, uint32_t* size, int* status, const char* const* enumValues);
    const char* const* enumValues;
} CustomScalarType;

/* Stored form of an "ipaddr" value: family AF_INET or AF_INET6 (0: never set), the scope's
 * interface index (0 or less: none) and the address in network byte order. */
typedef struct IpAddrValue {
    int32_t family;
    int32_t scopeIndex;
    unsigned char address[16];
} IpAddrValue;

VANTREL_API extern const CustomScalarType customScalarTypes[CUSTOM_SCALAR_TYPE_COUNT];

/* Word lists of the enumeration types, each ended by NULL; the first word is the initial value. */
VANTREL_API extern const char* const OffOnEnum[];
VANTREL_API extern const char* const FalseTrueEnum[];
VANTREL_API extern const char* const CompressionEnum[];
VANTREL_API extern const char* const WeekdaysEnum[];
VANTREL_API extern const char* const HighLowEnum[];
VANTREL_API extern const char* const YesNoEnum[];
VANTREL_API extern const char* const RemoveEnum[];
VANTREL_API extern const char* const ResolutionEnum[];

/* Scalars. The status pointer is written on every path. */
VANTREL_API void scalar_init(Scalar* scalar, int typeIndex, int* status);
VANTREL_API void scalar_initByTypename(Scalar* scalar, const char* typeName, int* status);
VANTREL_API void scalar_destroy(Scalar* scalar);
VANTREL_API void scalar_set(Scalar* scalar, const void* bytes, uint32_t count, int* status);
VANTREL_API void scalar_strSet(Scalar* scalar, const char* text, int* status);
/* length: in, the buffer's capacity in bytes; out, the length the type reports. */
VANTREL_API void scalar_strBufGet(Scalar* scalar, int* status, char* buffer, int* length);
VANTREL_API char* scalar_strGet(Scalar* scalar, int* status);
VANTREL_API const char* scalar_getName(const Scalar* scalar);

/* Data tree. */
VANTREL_API Data* legacy_drep_createData(void);
VANTREL_API int legacy_drep_initializeHash(Data* node);
VANTREL_API int legacy_drep_initializeScalar(Data* node, int scalarKind,
                                             const char* customTypeName);
VANTREL_API int legacy_drep_initializeList(Data* node);
VANTREL_API int legacy_drep_assignInt(Data* node, int value);
VANTREL_API int legacy_drep_getInt(const Data* node);
VANTREL_API int legacy_drep_assignString(Data* node, const char* text);
VANTREL_API const char* legacy_drep_getString(const Data* node);
VANTREL_API int legacy_drep_assignStringToCustom(Data* node, const char* text, const char* flag);
VANTREL_API char* legacy_drep_getStringFromCustom(const Data* node, char* flag);
VANTREL_API int legacy_drep_getStringFromCustomToBuf(const Data* node, char* buffer, int size);
VANTREL_API Data* legacy_drep_setHashValue(Data* hash, Data* value, const char* key);
VANTREL_API Data* legacy_drep_getHashValue(Data* hash, const char* key);
VANTREL_API Data* legacy_drep_getNextToInHash(Data* hash, const Data* previous, const char** key);
VANTREL_API int legacy_drep_deleteHashValue(Data* hash, const char* key);
VANTREL_API int legacy_drep_addToList(Data* list, Data* value);
VANTREL_API Data* legacy_drep_getFirstOfList(Data* list);
VANTREL_API Data* legacy_drep_getNextToInList(Data* list, const Data* previous);
VANTREL_API int legacy_drep_deleteListItem(Data* list, Data* item);
VANTREL_API void legacy_drep_resetData(Data** handle);
VANTREL_API void legacy_drep_recursiveClearData(Data* node);
VANTREL_API Data* legacy_drep_copyData(const Data* node);
VANTREL_API void legacy_drep_recursivePrintData(const Data* node);
VANTREL_API const char* legacy_drep_getDatatypeName(const Data* node);

/* Byte encoding: one self-delimiting element of 16-bit little-endian lengths. The block returned
 * by legacy_drep_getBytesFromData is released with free; legacy_drep_buildDataFromBytes needs the
 * whole element, as its first two bytes announce, in memory. */
VANTREL_API unsigned char* legacy_drep_getBytesFromData(const Data* node, uint32_t* length);
VANTREL_API Data* legacy_drep_buildDataFromBytes(const unsigned char* bytes, uint32_t* consumed);

/* Integer range settings ("range=...", "min=", "max=") and length-prefixed decimal integers
 * (2 bytes little-endian length, then the digits, no NUL). */
VANTREL_API int legacy_drep_verifyIntSetting(const char* bounds, int* value);
VANTREL_API int legacy_drep_byteToInt(const unsigned char* field, int* status);
VANTREL_API unsigned char* legacy_drep_intToByte(int value, unsigned char* block, int* status);

/* The same operations under the data interface's own prefix. */
VANTREL_API Data* drep_createData(void);
VANTREL_API int drep_initializeHash(Data* node);
VANTREL_API int drep_initializeScalar(Data* node, int scalarKind, const char* customTypeName);
VANTREL_API int drep_initializeList(Data* node);
VANTREL_API int drep_assignInt(Data* node, int value);
VANTREL_API int drep_getInt(const Data* node);
VANTREL_API int drep_assignString(Data* node, const char* text);
VANTREL_API const char* drep_getString(const Data* node);
VANTREL_API int drep_assignStringToCustom(Data* node, const char* text, const char* flag);
VANTREL_API char* drep_getStringFromCustom(const Data* node, char* flag);
VANTREL_API int drep_getStringFromCustomToBuf(const Data* node, char* buffer, int size);
VANTREL_API Data* drep_setHashValue(Data* hash, Data* value, const char* key);
VANTREL_API Data* drep_getHashValue(Data* hash, const char* key);
VANTREL_API Data* drep_getNextToInHash(Data* hash, const Data* previous, const char** key);
VANTREL_API int drep_deleteHashValue(Data* hash, const char* key);
VANTREL_API int drep_addToList(Data* list, Data* value);
VANTREL_API Data* drep_getFirstOfList(Data* list);
VANTREL_API Data* drep_getNextToInList(Data* list, const Data* previous);
VANTREL_API int drep_deleteListItem(Data* list, Data* item);
VANTREL_API void drep_resetData(Data** handle);
VANTREL_API void drep_recursiveClearData(Data* node);
VANTREL_API Data* drep_copyData(const Data* node);
VANTREL_API void drep_recursivePrintData(const Data* node);
VANTREL_API const char* drep_getDatatypeName(const Data* node);
VANTREL_API int drep_verifyIntSetting(const char* bounds, int* value);
VANTREL_API int drep_byteToInt(const unsigned char* field, int* status);
VANTREL_API unsigned char* drep_intToByte(int value, unsigned char* block, int* status);
VANTREL_API unsigned char* drep_getBytesFromData(const Data* node, uint32_t* length);
VANTREL_API Data* drep_buildDataFromBytes(const unsigned char* bytes, uint32_t* consumed);

VANTREL_END_DECLS

#endif /* VANTREL_DATAREP_H */
