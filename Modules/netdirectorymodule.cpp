// The netdirectory module: lookups in the YP directory service through the system's
// client library: single keys, whole maps, and the list of a domain's maps, whose remote
// call the module makes itself.
#include <rpc/rpc.h>
#include <rpcsvc/yp_prot.h>
#include <rpcsvc/ypclnt.h>

#include <cstdlib>
#include <cstring>

#include "method_table.hpp"
#include "netdirectory_xdr.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;
using zv::netdir::MapList;
using zv::netdir::MapListReply;

namespace {

using zv::kw_fn;

// Shared by the functions below as the type of their errors. It stays null until the module is
// first initialised and is then kept, so a repeated initialisation publishes the same exception
// class.
ZvObject* NetdirError = nullptr;

// Returns null so that a caller can set the error and leave in one statement. The code must be one
// of the client library's YPERR values; a status from the protocol has to go through ypprot_err
// first.
ZvObject* yp_error(int code) {
    ZvErr_SetString(NetdirError, yperr_string(code));
    return nullptr;
}

// Maps whose keys and values are stored with a terminating NUL are marked fix.
struct Alias {
    const char* alias;
    const char* map;
    // 1 adds one to the key length in a lookup and takes the NUL off what comes back.
    int fix;
};

// The order also matters to netdir_maps, which asks for the master of these maps from the top
// until one answers.
constexpr Alias kAliases[] = {
    {"passwd", "passwd.byname", 0},   {"group", "group.byname", 0},
    {"networks", "networks.byaddr", 0}, {"hosts", "hosts.byname", 0},
    {"protocols", "protocols.bynumber", 0}, {"services", "services.byname", 0},
    {"aliases", "mail.aliases", 1},   {"ethers", "ethers.byname", 0},
};

// Matches the full map name as well as the alias, so "mail.aliases" gets fix 1 just as "aliases"
// does. A name outside the table comes back unchanged with fix 0. The result is borrowed, either
// from the table or from the caller.
const char* map_name(const char* name, int* fix) {
    for (const auto& a : kAliases) {
        if (std::strcmp(name, a.alias) == 0 || std::strcmp(name, a.map) == 0) {
            *fix = a.fix;
            return a.map;
        }
    }
    *fix = 0;
    return name;
}

// Returns false with the Zelvan error already set. The string stays the client library's, so no
// caller frees it.
bool default_domain(char** domain) {
    int err = yp_get_default_domain(domain);
    if (err) {
        yp_error(err);
        return false;
    }
    return true;
}

// Keyword names in the order of the format's units, ended by null.
char* kwlist_match[] = {const_cast<char*>("key"), const_cast<char*>("map"), const_cast<char*>("domain"), nullptr};
char* kwlist_cat[] = {const_cast<char*>("map"), const_cast<char*>("domain"), nullptr};
char* kwlist_maps[] = {const_cast<char*>("domain"), nullptr};

// The domain is looked up only when the caller gave none. For a map marked fix, a key "bob" is
// sent with length 4 and a stored value of 6 bytes comes back as 5.
ZvObject* netdir_match(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    const char* key;
    int keylen;
    const char* map;
    char* domain = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "s#s|s:match", kwlist_match, &key, &keylen, &map, &domain))
        return nullptr;
    if (!domain && !default_domain(&domain)) return nullptr;
    int fix;
    map = map_name(map, &fix);
    if (fix) keylen++;  // the NUL after the key is part of it
    char* out = nullptr;
    int outlen = 0;
    int err;
    {
        // The lookup may wait on the network, so other threads run meanwhile. No Zelvan object may
        // be touched until the lock is taken back, which is why the error is raised only
        // afterwards.
        ZvThreadState* ts = ZvEval_SaveThread();
        err = yp_match(domain, map, key, keylen, &out, &outlen);
        ZvEval_RestoreThread(ts);
    }
    if (err) return yp_error(err);
    if (fix && outlen > 0) outlen--;
    ZvObject* result = ZvUnicode_DecodeUTF8(out, outlen, nullptr);
    // yp_match allocates the value and leaves it to the caller to free. This happens whether or
    // not decoding worked; a null result is passed on with its error.
    std::free(out);
    return result;
}

// Carried through yp_all's opaque data pointer. The dict is borrowed from netdir_cat, and state
// passes the saved thread state back and forth between that function and the callback.
struct CatData {
    ZvObject* dict;
    int fix;
    ZvThreadState* state;
};

}  // namespace

// Called by yp_all for each entry, with the interpreter lock released; it must return with the
// lock released again. A nonzero result ends the enumeration.
extern "C" int zv_netdir_cat_entry(int status, char* key, int keylen, char* val, int vallen, char* data) {
    // The end of the map or a failure carries no entry. Leaving before the lock is taken keeps the
    // release and restore calls paired.
    if (status != YP_TRUE) return 1;
    CatData* cat = reinterpret_cast<CatData*>(data);
    ZvEval_RestoreThread(cat->state);
    if (cat->fix) {
        // The NUL is removed only if it is there, so "bob" with length 4 becomes 3 and an entry
        // stored without one keeps its last character.
        if (keylen > 0 && key[keylen - 1] == '\0') keylen--;
        if (vallen > 0 && val[vallen - 1] == '\0') vallen--;
    }
    int stop = 0;
    Ref k = Ref::steal(ZvUnicode_DecodeUTF8(key, keylen, nullptr));
    Ref v = k ? Ref::steal(ZvUnicode_DecodeUTF8(val, vallen, nullptr)) : Ref();
    if (!k || !v || ZvDict_SetItem(cat->dict, k.get(), v.get()) < 0) {
        // The entries stored so far stay; the rest of the map is not read.
        ZvErr_Clear();
        stop = 1;
    }
    // Both references must go while the lock is held; left to the destructors, they would be
    // dropped after it is released.
    k = Ref();
    v = Ref();
    // Stored for the next entry, or for netdir_cat once yp_all returns.
    cat->state = ZvEval_SaveThread();
    return stop;
}

namespace {

ZvObject* netdir_cat(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    const char* map;
    char* domain = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "s|s:cat", kwlist_cat, &map, &domain)) return nullptr;
    Ref dict = Ref::steal(ZvDict_New());
    if (!dict) return nullptr;
    if (!domain && !default_domain(&domain)) return nullptr;
    CatData data = {dict.get(), 0, nullptr};
    map = map_name(map, &data.fix);
    struct ypall_callback cb;
    cb.foreach = zv_netdir_cat_entry;
    cb.data = reinterpret_cast<char*>(&data);
    data.state = ZvEval_SaveThread();
    int err = yp_all(domain, map, &cb);
    // Must use data.state and not a copy taken before the call, since each stored entry replaces
    // it.
    ZvEval_RestoreThread(data.state);
    if (err) return yp_error(err);
    return dict.release();
}

// The reply record of the map-list call: one for the module, cleared before each call.
MapListReply maplist_reply;

// Finds a server through the master of a known map, calls its map-list procedure directly and
// copies the linked reply into a list. The interpreter lock is held throughout, which keeps two
// threads from using the one maplist_reply at once.
ZvObject* netdir_maps(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    char* domain = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|s:maps", kwlist_maps, &domain)) return nullptr;
    if (!domain && !default_domain(&domain)) return nullptr;
    char* master = nullptr;
    for (const auto& a : kAliases) {
        if (yp_master(domain, a.map, &master) == 0) break;
        // Leaves null after a failed try, so the test after the loop can tell that no map had a
        // master.
        master = nullptr;
    }
    if (!master) {
        ZvErr_SetString(NetdirError, "No NETDIRECTORY master found for any map");
        return nullptr;
    }
    CLIENT* client = clnt_create(master, YPPROG, YPVERS, "tcp");
    if (!client) {
        ZvErr_SetString(NetdirError, clnt_spcreateerror(master));
        std::free(master);
        return nullptr;
    }
    // XDR decoding allocates where it finds a null pointer and writes through one that is set, so
    // leftovers from an earlier call must be gone.
    std::memset(&maplist_reply, 0, sizeof maplist_reply);
    struct timeval timeout = {25, 0};
    enum clnt_stat stat =
        clnt_call(client, YPPROC_MAPLIST, reinterpret_cast<xdrproc_t>(zv_netdir_xdr_domainname),
                  reinterpret_cast<char*>(&domain), reinterpret_cast<xdrproc_t>(zv_netdir_xdr_maplist_reply),
                  reinterpret_cast<char*>(&maplist_reply), timeout);
    if (stat != RPC_SUCCESS) {
        // The message is built from the client handle and the host name, so both are released only
        // after it.
        ZvErr_SetString(NetdirError, clnt_sperror(client, master));
        clnt_destroy(client);
        std::free(master);
        return nullptr;
    }
    clnt_destroy(client);
    std::free(master);
    Ref list;
    // A refusal by the server leaves list null and still reaches xdr_free, so the null returned at
    // the end carries this error.
    if (maplist_reply.status != YP_TRUE) {
        yp_error(ypprot_err(maplist_reply.status));
    } else {
        list = Ref::steal(ZvList_New(0));
        // Testing list as well as node ends the loop if the list could not be made or an item
        // failed.
        for (MapList* node = maplist_reply.list; list && node; node = node->next) {
            Ref name = Ref::steal(ZvUnicode_DecodeUTF8(node->map, static_cast<Zv_ssize_t>(std::strlen(node->map)),
                                                       nullptr));
            if (!name || ZvList_Append(list.get(), name.get()) < 0) list = Ref();
        }
    }
    // Walks the reply in free mode and releases each name and node. It must follow the loop, which
    // reads the names in place.
    xdr_free(reinterpret_cast<xdrproc_t>(zv_netdir_xdr_maplist_reply), reinterpret_cast<char*>(&maplist_reply));
    return list.release();
}

ZvObject* netdir_get_default_domain(ZvObject*, ZvObject*) {
    char* domain;
    if (!default_domain(&domain)) return nullptr;
    return ZvUnicode_FromString(domain);
}


// Functions that take keywords go through kw_fn to fit the field's type; the row of nulls ends the
// table.
ZvMethodEntry netdir_methods[] = {
    {"match", kw_fn(netdir_match), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "match(key, map[, domain]) -> the value of key in map (an alias such as \"passwd\" or a\n"
     "map name), in the default domain unless one is given."},
    {"cat", kw_fn(netdir_cat), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "cat(map[, domain]) -> dict of every key and value of map."},
    {"maps", kw_fn(netdir_maps), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "maps([domain]) -> list of the maps of the domain."},
    {"get_default_domain", netdir_get_default_domain, METH_NO_ARGS,
     "get_default_domain() -> the default YP domain of this host."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef netdir_module = {
    ZvModuleDefHead_INIT,
    "netdirectory",
    "Lookups in the YP directory service.",
    -1,
    netdir_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_netdirectory(void) {
    Ref m = Ref::steal(ZvModule_Create2(&netdir_module, ZV_API_VERSION));
    if (!m) return nullptr;
    if (!NetdirError) {
        NetdirError = ZvErr_NewException("netdirectory.error", nullptr, nullptr);
        if (!NetdirError) return nullptr;
    }
    // One reference goes to the module and the other stays with the static pointer, which later
    // errors depend on.
    Zv_INCREF(NetdirError);
    if (ZvModule_AddObject(m.get(), "error", NetdirError) < 0) return nullptr;
    return m.release();
}
