// WebView2.h includes <EventToken.h>; MinGW-w64 ships it as eventtoken.h.
#include <eventtoken.h>
