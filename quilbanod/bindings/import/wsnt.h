// The two WS-BaseNotification types that the ONVIF schema refers to (event filters and
// notification messages). None of the served operations carries them; their content is
// kept as DOM so that a request holding one still parses.
//gsoap wsnt schema namespace: http://docs.oasis-open.org/wsn/b-2
//gsoap wsnt schema elementForm: qualified
//gsoap wsnt schema attributeForm: unqualified

class wsnt__FilterType
{ public:
    std::vector<xsd__anyType> __any 0;
};

class wsnt__NotificationMessageHolderType
{ public:
    class _wsnt__NotificationMessageHolderType_Message
    { public:
        xsd__anyType __any 0;
    } Message 1;
};
