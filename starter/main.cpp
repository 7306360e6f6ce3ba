#include "starter/Starter.h"

int main(int argc, char** argv) {
    Starter* starter = new Starter();
    starter->main(argc, argv);
    delete starter;
    return 0;
}
