// The record zvexpat publishes in its capsule "zvexpat.expat_CAPI": expat's entry points,
// so _nodegrove drives expat without linking it a second time. Field order and widths are
// a binary interface between the two modules.
#pragma once

#include <expat.h>

// The capsule name and the magic text are two separate strings: the name identifies the capsule
// itself, while the magic text is what the record's first field is there to point at.
#define ZVEXPAT_CAPI_NAME "zvexpat.expat_CAPI"
#define ZVEXPAT_CAPI_MAGIC "zvexpat.expat_CAPI 1.0"

// Fields may not be reordered, resized or inserted, because a module built against the old layout
// would then call through the wrong slot.
struct ZvExpatCApi {
    const char* magic;
    int size;
    int MAJOR_VERSION;
    int MINOR_VERSION;
    int MICRO_VERSION;
    // Takes an error code rather than a parser, so a caller reporting a failed parse first reads
    // the code with GetErrorCode.
    const XML_LChar* (*ErrorString)(enum XML_Error code);
    enum XML_Error (*GetErrorCode)(XML_Parser parser);
    XML_Size (*GetErrorColumnNumber)(XML_Parser parser);
    XML_Size (*GetErrorLineNumber)(XML_Parser parser);
    enum XML_Status (*Parse)(XML_Parser parser, const char* s, int len, int isFinal);
    XML_Parser (*ParserCreate_MM)(const XML_Char* encoding, const XML_Memory_Handling_Suite* memsuite,
                                  const XML_Char* namespaceSeparator);
    void (*ParserFree)(XML_Parser parser);
    void (*SetCharacterDataHandler)(XML_Parser parser, XML_CharacterDataHandler handler);
    void (*SetCommentHandler)(XML_Parser parser, XML_CommentHandler handler);
    void (*SetDefaultHandlerExpand)(XML_Parser parser, XML_DefaultHandler handler);
    void (*SetElementHandler)(XML_Parser parser, XML_StartElementHandler start,
                              XML_EndElementHandler end);
    void (*SetNamespaceDeclHandler)(XML_Parser parser, XML_StartNamespaceDeclHandler start,
                                    XML_EndNamespaceDeclHandler end);
    void (*SetProcessingInstructionHandler)(XML_Parser parser, XML_ProcessingInstructionHandler handler);
    void (*SetUnknownEncodingHandler)(XML_Parser parser, XML_UnknownEncodingHandler handler,
                                      void* encodingHandlerData);
    void (*SetUserData)(XML_Parser parser, void* userData);
};
// On a 64-bit build that is 8 bytes for magic, 16 for the four ints and 120 for fifteen function
// pointers. A change of field size or count stops the build here, but swapping two pointers would
// still pass.
static_assert(sizeof(ZvExpatCApi) == 144, "the capsule record is 144 bytes");
