// The records and XDR coders of the directory service's map-list call (procedure 11 of
// program 100004, version 2), which the client library does not offer.
#pragma once

#include <rpc/rpc.h>
#include <rpcsvc/yp_prot.h>

namespace zv::netdir {

// One node of the reply's linked list of map names.
struct MapList {
    char* map;
    MapList* next;
};

// The reply: a status (1 is success), then the list as an optional pointer.
struct MapListReply {
    int status;
    MapList* list;
};

}  // namespace zv::netdir

extern "C" {

inline bool_t zv_netdir_xdr_domainname(XDR* xdrs, char** name) { return xdr_string(xdrs, name, YPMAXDOMAIN); }

inline bool_t zv_netdir_xdr_mapname(XDR* xdrs, char** name) { return xdr_string(xdrs, name, YPMAXMAP); }

inline bool_t zv_netdir_xdr_maplist(XDR* xdrs, zv::netdir::MapList* node) {
    if (!zv_netdir_xdr_mapname(xdrs, &node->map)) return FALSE;
    return xdr_pointer(xdrs, reinterpret_cast<char**>(&node->next), sizeof(zv::netdir::MapList),
                       reinterpret_cast<xdrproc_t>(zv_netdir_xdr_maplist));
}

inline bool_t zv_netdir_xdr_maplist_reply(XDR* xdrs, zv::netdir::MapListReply* reply) {
    enum_t status = reply->status;
    if (!xdr_enum(xdrs, &status)) return FALSE;
    reply->status = status;
    return xdr_pointer(xdrs, reinterpret_cast<char**>(&reply->list), sizeof(zv::netdir::MapList),
                       reinterpret_cast<xdrproc_t>(zv_netdir_xdr_maplist));
}

}  // extern "C"
