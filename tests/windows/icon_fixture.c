/* An executable that only carries an icon resource, for the icon tests. */
int main(void) { return 0; }
