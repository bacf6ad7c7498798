if a; then b; elif c; then d; else e; fi
for x in 1 2; do echo $x; done
while a && ! b || c; do :; done
case $x in (a|b) y;; *) z;; esac
{ a; } > o 2>&1
( b | c )
