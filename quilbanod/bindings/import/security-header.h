// The WS-Security header as the daemon reads it: a UsernameToken with its password, nonce
// and creation time. Declaring it makes the engine understand a Security header that a
// client marks mustUnderstand="1"; other tokens (signatures, SAML) are not accepted and
// their content is skipped.
//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema namespace2: http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd
//gsoap wsse schema elementForm: qualified
//gsoap wsse schema attributeForm: unqualified
//gsoap wsu schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd
//gsoap wsu schema elementForm: qualified
//gsoap wsu schema attributeForm: unqualified

struct wsse__EncodedString
{   char* __item;
   @char* EncodingType 0;
};

struct _wsse__Password
{   char* __item;
   @char* Type 0;
};

struct _wsse__UsernameToken
{   char* Username;
    struct _wsse__Password* Password 0;
    struct wsse__EncodedString* Nonce 0;
    char* wsu__Created 0;
};

struct _wsse__Security
{   struct _wsse__UsernameToken* UsernameToken 0;
   @char* SOAP_ENV__actor 0;
   @char* SOAP_ENV__role 0;
};

mutable struct SOAP_ENV__Header
{   mustUnderstand struct _wsse__Security* wsse__Security 0;
};
