/*
 * Lets NanoVG's GL2 back end call OpenGL by its usual names on every platform. On Windows one
 * macro list yields the function pointer declarations, and the renames below it turn a call such
 * as glUseProgram into a call through solka_glUseProgram. The pointers are shared by the whole
 * program, and load_gl_functions() must have succeeded before a call goes through them. A function
 * added to the list needs its own rename too, as nothing ties the two together. Elsewhere the
 * prototypes come straight from the GL headers and no name is changed.
 */
#pragma once
// OpenGL for NanoVG's GL2 back end. Linux links the GL 2 entry points
// directly; Windows' opengl32 exports only GL 1.1, so the rest are fetched
// through wglGetProcAddress once a context is current (load_gl_functions).

#if defined(_WIN32)
#include <windows.h>
#include <GL/gl.h>
#include <GL/glext.h>

// The GL 2 functions NanoVG's GL2 back end calls beyond GL 1.1.
#define SOLKA_GL_FUNCTIONS(X)                                        \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                       \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                         \
    X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)             \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                             \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)               \
    X(PFNGLBUFFERDATAPROC, glBufferData)                             \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                       \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                       \
    X(PFNGLCREATESHADERPROC, glCreateShader)                         \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                       \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                       \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                         \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray) \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)   \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                             \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)               \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                         \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                 \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                           \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)             \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                           \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                         \
    X(PFNGLSTENCILOPSEPARATEPROC, glStencilOpSeparate)               \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                               \
    X(PFNGLUNIFORM2FVPROC, glUniform2fv)                             \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                             \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                             \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)

// Turns one list entry into a declaration: X(PFNGLUSEPROGRAMPROC, glUseProgram) becomes extern
// PFNGLUSEPROGRAMPROC solka_glUseProgram. It only declares, so exactly one source file has to
// define the pointers. The prefix keeps them apart from the real GL names, and because the name is
// pasted with ##, it is not itself macro-expanded first.
#define SOLKA_GL_DECLARE(type, name) extern type solka_##name;
// The list takes the macro to apply as its argument, so other code can expand the same entries for
// another purpose, such as defining the pointers, without repeating them. The types must match the
// GL functions exactly, calling convention included, which the PFNGL types take care of.
SOLKA_GL_FUNCTIONS(SOLKA_GL_DECLARE)
#undef SOLKA_GL_DECLARE

#ifndef SOLKA_GL_NO_RENAME
#define glActiveTexture solka_glActiveTexture
#define glAttachShader solka_glAttachShader
#define glBindAttribLocation solka_glBindAttribLocation
#define glBindBuffer solka_glBindBuffer
#define glBlendFuncSeparate solka_glBlendFuncSeparate
#define glBufferData solka_glBufferData
#define glCompileShader solka_glCompileShader
#define glCreateProgram solka_glCreateProgram
#define glCreateShader solka_glCreateShader
#define glDeleteBuffers solka_glDeleteBuffers
#define glDeleteProgram solka_glDeleteProgram
#define glDeleteShader solka_glDeleteShader
#define glDisableVertexAttribArray solka_glDisableVertexAttribArray
#define glEnableVertexAttribArray solka_glEnableVertexAttribArray
#define glGenBuffers solka_glGenBuffers
#define glGetProgramInfoLog solka_glGetProgramInfoLog
#define glGetProgramiv solka_glGetProgramiv
#define glGetShaderInfoLog solka_glGetShaderInfoLog
#define glGetShaderiv solka_glGetShaderiv
#define glGetUniformLocation solka_glGetUniformLocation
#define glLinkProgram solka_glLinkProgram
#define glShaderSource solka_glShaderSource
#define glStencilOpSeparate solka_glStencilOpSeparate
#define glUniform1i solka_glUniform1i
#define glUniform2fv solka_glUniform2fv
#define glUniform4fv solka_glUniform4fv
#define glUseProgram solka_glUseProgram
#define glVertexAttribPointer solka_glVertexAttribPointer
#endif
#else
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>
#endif

namespace solka::window {

// Fetches the entry points above with a context current; true when all were
// found (always true on Linux). Never allocates.
bool load_gl_functions();

}  // namespace solka::window
