#include "src/app/server_identity.h"

const opckit::ServerAttributes& serverIdentity() {
    // The CLSID is ours for good: clients and the registry entries of earlier starts know the
    // server by it.
    static const opckit::ServerAttributes identity{
        u"{A0E4D7F1-F095-459A-86CE-E1F000133F06}",  // clsid
        u"Orvex",                                   // vendor
        u"OPC",                                     // serverLabel
        u"Orvex.Telvane",                           // progId
        u"2011.7.14",                               // version
    };
    return identity;
}
