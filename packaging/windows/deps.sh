# The recipe of Corvala's Windows dependencies, sourced by scripts/windows-build: Debian's own
# sources of the versions the Linux build links, cross-built with mingw-w64 as static libraries.
#
# Every dependency lands in its own cache folder keyed by a hash of what builds it (its build
# function, the shared helpers, its version, its patches, the compiler and the hashes of what it
# links), so changing one recipe rebuilds that dependency and what depends on it, nothing else.
# The folder the Corvala build uses, <cache>/<recipe hash>, joins them.

win_host=x86_64-w64-mingw32
# The -posix variants: the default -win32 runtime of GCC 12 has no std::thread.
win_cc=$win_host-gcc-posix
win_cxx=$win_host-g++-posix

deps_order=(zlib fmt yaml_cpp libyaml soxr sndfile taglib googletest lame ffmpeg)

declare -A deps_source=(
  [zlib]=zlib [fmt]=fmtlib [yaml_cpp]=yaml-cpp [libyaml]=libyaml [soxr]=libsoxr [sndfile]=libsndfile
  [taglib]=taglib [googletest]=googletest [lame]=lame [ffmpeg]=ffmpeg
)
# Upstream versions of bookworm, the ones the Linux build links; a source of another version stops
# the build rather than giving Windows users a different library.
declare -A deps_version=(
  [zlib]=1.2.13 [fmt]=9.1.0 [yaml_cpp]=0.7.0 [libyaml]=0.2.5 [soxr]=0.1.3 [sndfile]=1.2.0
  [taglib]=1.13 [googletest]=1.12.1 [lame]=3.100 [ffmpeg]=5.1
)
declare -A deps_needs=([taglib]=zlib [ffmpeg]="zlib lame")
# Licence texts shipped beside the programs, besides each source's debian/copyright.
declare -A deps_licences=(
  [zlib]="LICENSE" [fmt]="LICENSE.rst" [yaml_cpp]="LICENSE" [libyaml]="License" [soxr]="COPYING.LGPL"
  [sndfile]="COPYING" [taglib]="COPYING.LGPL COPYING.MPL" [googletest]="LICENSE"
  [lame]="COPYING" [ffmpeg]="COPYING.LGPLv2.1 LICENSE.md"
)

# Configures a static cross build in _build; $1 is the install prefix, $2 the prefix of what the
# dependency links.
cmake_cross_configure() {
  local out=$1 deps=$2
  shift 2
  cmake -S . -B _build -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER="$win_cc" -DCMAKE_CXX_COMPILER="$win_cxx" \
    -DCMAKE_RC_COMPILER="$win_host-windres" \
    -DCMAKE_FIND_ROOT_PATH="$deps" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
}

# Configures, builds and installs a static cross build.
cmake_cross() {
  cmake_cross_configure "$@"
  cmake --build _build -j "$deps_jobs"
  cmake --install _build
}

# A pkg-config file for a library whose build writes none.
write_pc() {
  local out=$1 name=$2 version=$3 libs=$4 cflags=${5:-}
  mkdir -p "$out/lib/pkgconfig"
  cat >"$out/lib/pkgconfig/$name.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $name (static, cross-built for Windows)
Version: $version
Libs: -L\${libdir} $libs
Cflags: -I\${includedir} $cflags
EOF
}

build_zlib() {
  local out=$1
  # zlib's configure refuses MinGW and its win32 makefile is not in Debian's source; its CMake
  # build always adds the DLL, so only the static target is built.
  cmake_cross_configure "$out" "$2"
  cmake --build _build -j "$deps_jobs" --target zlibstatic
  install -D -m 644 _build/libzlibstatic.a "$out/lib/libz.a"
  install -D -m 644 -t "$out/include" zlib.h _build/zconf.h
  write_pc "$out" zlib "${deps_version[zlib]}" -lz
}

build_fmt() {
  cmake_cross "$1" "$2" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_yaml_cpp() {
  cmake_cross "$1" "$2" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
}

# The strict syntax pass over the configuration file.
build_libyaml() {
  # Debian's source has no configure script; the CMake build writes no .pc file, and without
  # YAML_DECLARE_STATIC the header asks for dllimport.
  cmake_cross "$1" "$2" -DBUILD_TESTING=OFF
  write_pc "$1" yaml-0.1 "${deps_version[libyaml]}" -lyaml -DYAML_DECLARE_STATIC
}

build_soxr() {
  cmake_cross "$1" "$2" -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF \
    -DWITH_LSR_BINDINGS=OFF
  # soxr's CMake writes its .pc file on every system but WIN32.
  write_pc "$1" soxr "${deps_version[soxr]}" -lsoxr
}

build_sndfile() {
  cmake_cross "$1" "$2" -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_REGTEST=OFF -DENABLE_CPACK=OFF \
    -DINSTALL_PKGCONFIG_MODULE=ON -DINSTALL_MANPAGES=OFF
}

build_taglib() {
  # Debian builds TagLib against its system utf8cpp, which a cross build does not have; the
  # copy TagLib ships is the same code.
  patch -R -p1 <debian/patches/0001-Use-system-libutf8cpp-library.patch
  cmake_cross "$1" "$2" -DWITH_ZLIB=ON -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_BINDINGS=OFF -DZLIB_ROOT="$2"
  # A static TagLib must be compiled against with TAGLIB_STATIC (else its headers ask for
  # dllimport), and it needs zlib at link time; its .pc file says neither.
  sed -i -e '/^Cflags:/ s/$/ -DTAGLIB_STATIC/' -e '/^Libs:/ s/$/ -lz/' "$1/lib/pkgconfig/taglib.pc"
}

build_googletest() {
  cmake_cross "$1" "$2" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
}

# For the tests only: one fixture has FFmpeg write an MP3 file's ID3v2 tag.
build_lame() {
  ./configure --host="$win_host" CC="$win_cc" --prefix="$1" --enable-static --disable-shared \
    --disable-frontend --disable-decoder --disable-gtktest --disable-analyzer-hooks
  make -j "$deps_jobs"
  make install
}

# FFmpeg with what Corvala's commands and its tests' commands use, nothing autodetected. The
# tests' ID3v2 fixture (an MP3 with a PNG cover from lavfi sources) needs lavfi, color, rawvideo,
# scale and LAME; Corvala itself needs only WAV (mu-law and A-law WAV too: an iteration's scan
# reads the unified file's own bytes), ALAC/MP4 and the audio filters.
build_ffmpeg() {
  local out=$1 deps=$2
  ./configure --prefix="$out" --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix="$win_host-" --cc="$win_cc" --cxx="$win_cxx" \
    --extra-cflags="-I$deps/include" --extra-ldflags="-L$deps/lib -static" \
    --disable-autodetect --disable-everything --disable-debug --disable-doc --disable-network \
    --disable-shared --enable-static --disable-postproc \
    --disable-programs --enable-ffmpeg --enable-ffprobe \
    --enable-w32threads --enable-zlib --enable-libmp3lame --enable-swresample --enable-swscale \
    --enable-protocol=file,pipe \
    --enable-demuxer=wav,mov \
    --enable-muxer=wav,ipod,mp4,mov,null,mp3 \
    --enable-decoder=pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le,pcm_f64le,pcm_u8,pcm_mulaw,pcm_alaw,alac,png,mjpeg,rawvideo \
    --enable-encoder=pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le,alac,png,libmp3lame \
    --enable-filter=ebur128,ametadata,apad,aresample,aformat,anull,anullsrc,volume,color,scale \
    --enable-indev=lavfi
  make -j "$deps_jobs"
  install -D -m 755 -t "$out/bin" ffmpeg.exe ffprobe.exe
}

# Builds one dependency from its unpacked source into $3, against the prefix $2 of what it links,
# and keeps its licence texts; run inside the source folder.
build_part() {
  local name=$1 deps=$2 out=$3
  "build_$name" "$out" "$deps"
  mkdir -p "$out/share/licenses/$name"
  cp debian/copyright "$out/share/licenses/$name/copyright"
  local file
  for file in ${deps_licences[$name]}; do cp "$file" "$out/share/licenses/$name/"; done
  # pkg-config files name the folder they were installed to; point them at their own place so
  # the cache folder can move.
  local pc
  for pc in "$out"/lib/pkgconfig/*.pc; do
    [ -e "$pc" ] && sed -i "s|$out|\${pcfiledir}/../..|g" "$pc"
  done
  return 0
}
