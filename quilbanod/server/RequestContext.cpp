// The per-request record as engine plugin data.
#include "server/RequestContext.h"

#include "soapH.h"

#include <new>

namespace {

// createRecord registers under this id and find looks it up by the same one, so both always mean
// the same plugin.
constexpr const char* kPluginId = "quilbanod-request";

void deleteRecord(struct soap*, struct soap_plugin* plugin)
{
    delete static_cast<RequestContext*>(plugin->data);
    plugin->data = nullptr;
}

// A copied context serves requests of its own: it starts with an empty record.
int copyRecord(struct soap*, struct soap_plugin* destination, struct soap_plugin*)
{
    // Replaces the pointer taken over from the source context instead of sharing it: deleteRecord
    // runs for each context, so a shared record would be freed twice.
    destination->data = new (std::nothrow) RequestContext();
    return destination->data != nullptr ? SOAP_OK : SOAP_EOM;
}

int createRecord(struct soap*, struct soap_plugin* plugin, void*)
{
    plugin->id = kPluginId;
    plugin->data = new (std::nothrow) RequestContext();
    plugin->fcopy = copyRecord;
    plugin->fdelete = deleteRecord;
    // An error here makes the registration fail, and of() then returns nullptr.
    return plugin->data != nullptr ? SOAP_OK : SOAP_EOM;
}

} // namespace

RequestContext* RequestContext::find(struct soap* soap)
{
    return soap != nullptr ? static_cast<RequestContext*>(soap_lookup_plugin(soap, kPluginId)) : nullptr;
}

RequestContext* RequestContext::of(struct soap* soap)
{
    RequestContext* record = find(soap);
    // Registering yields only a status, so the new record is fetched by a second lookup.
    if (record == nullptr && soap != nullptr && soap_register_plugin(soap, createRecord) == SOAP_OK)
        record = find(soap);
    return record;
}
