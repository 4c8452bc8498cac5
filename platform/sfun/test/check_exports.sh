#!/bin/sh
# Fails unless the module's only defined dynamic symbol (beyond the linker's own) is
# mexFunction.
module="$1"
symbols=$(nm -D --defined-only "$module" | awk '{print $NF}' |
          grep -v -x -e _init -e _fini -e _edata -e _end -e __bss_start | sort -u)
if [ "$symbols" = "mexFunction" ]; then exit 0; fi
echo "unexpected exports in $module:"; echo "$symbols"
exit 1
