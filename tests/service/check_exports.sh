#!/bin/sh
# The DLL exports exactly the entry point, imports the three libraries by name, and needs no
# MinGW runtime DLL at run time.
set -eu
dll=$1
dump=$(i686-w64-mingw32-objdump -p "$dll")
fail=0
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s*\[ *[0-9]+\]' | awk '{print $NF}')
[ "$exports" = "IPCServiceMain" ] || { echo "exports are: $exports"; fail=1; }
for lib in corvane.dll tessary.dll pixolan.dll; do
  printf '%s\n' "$dump" | grep -q "DLL Name: $lib" || { echo "no import of $lib"; fail=1; }
done
if printf '%s\n' "$dump" | grep -iE 'DLL Name: (libgcc|libstdc|libwinpthread)'; then
  echo "imports a MinGW runtime DLL"; fail=1
fi
[ $fail -eq 0 ] && echo "exports and imports as expected"
exit $fail
