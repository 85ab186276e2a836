/* Slices and their normalisation against a sequence length. */
#ifndef ZV_SLICE_H
#define ZV_SLICE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvSliceInstance {
    ZvObject ob_base;
    ZvObject *start; /* None when absent */
    ZvObject *stop;
    ZvObject *step;
} ZvSliceInstance;

ZV_API extern ZvTypeInstance ZvSlice_Type;

/* Ellipsis, the single instance of its type. */
ZV_API extern ZvTypeInstance ZvEllipsis_Type;
ZV_API extern ZvObject _Zv_EllipsisObject;
#define Zv_Ellipsis (&_Zv_EllipsisObject)

#define ZvSlice_Check(o) (Zv_TYPE(o) == &ZvSlice_Type)

ZV_API ZvObject *ZvSlice_New(ZvObject *start, ZvObject *stop, ZvObject *step);
ZV_API ZvObject *_ZvSlice_FromIndices(Zv_ssize_t start, Zv_ssize_t stop);
ZV_API int ZvSlice_GetIndices(ZvObject *slice, Zv_ssize_t length, Zv_ssize_t *start,
                              Zv_ssize_t *stop, Zv_ssize_t *step);
ZV_API int ZvSlice_GetIndicesEx(ZvObject *slice, Zv_ssize_t length, Zv_ssize_t *start,
                                Zv_ssize_t *stop, Zv_ssize_t *step, Zv_ssize_t *slicelength);
/* ZvSlice_GetIndicesEx in two steps, for a sequence whose length the conversion of the
 * bounds (__index__) can change: _ZvSlice_Unpack converts them (None gives an extreme
 * that the second step clips), 0 or -1 with an error; _ZvSlice_AdjustIndices then clips
 * them to the length read afterwards and returns the slice length. */
ZV_API int _ZvSlice_Unpack(ZvObject *slice, Zv_ssize_t *start, Zv_ssize_t *stop, Zv_ssize_t *step);
ZV_API Zv_ssize_t _ZvSlice_AdjustIndices(Zv_ssize_t length, Zv_ssize_t *start, Zv_ssize_t *stop,
                                         Zv_ssize_t step);

ZV_END_DECLS

#endif /* ZV_SLICE_H */
