/* Calls the generated program's main, which the build renames to zev_csmith_main. */
int zev_csmith_main(int argc, char* argv[]);

__attribute__((visibility("default"))) void diff_csmith_main(void) {
  char name[] = "csmith";
  char* argv[] = {name, 0};
  zev_csmith_main(1, argv);
}
