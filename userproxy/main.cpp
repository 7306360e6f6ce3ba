#include "userproxy/BvUserProxy.h"

int main(int argc, char** argv) {
    BvUserProxy* proxy = new BvUserProxy();
    proxy->main(argc, argv);
    delete proxy;
    return 0;
}
