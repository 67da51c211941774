Attribute VB_Name = "Qarvex"
' qarvex for VB6 and VBA (Excel, Access, Word): the eight functions of qarvex.dll and wrappers
' that return Strings, so that no caller touches a pointer.
'
' Import this file (File > Import File). 32-bit Office and VB6 need x86\qarvex.dll, 64-bit
' Office x64\qarvex.dll. Windows looks for "qarvex.dll" in the host program's folder, the
' system folders and the folders on PATH; or call QarvexLoad with the DLL's full path once,
' before any other function of this module. The host program is Office itself for VBA, and
' VB6.EXE for a VB6 project run in the IDE (a compiled one is its own .exe): there, keep the DLL
' beside the project and call QarvexLoad App.Path & "\qarvex.dll" first.
'
' The texts that rsa_PuEnc, rsa_PiDec and rsa_Sign return belong to the library and stay valid
' only until the same thread calls the same function again: TextAt copies them into a String
' at once, so no lock is needed whatever threads the host runs.
' Texts travel in the ANSI code page: ByVal ... As String hands the DLL a zero-terminated ANSI
' copy of the String.
' Unicode texts: a character outside the ANSI code page does not survive that copy, and servers
' (Java, .NET, Node, PHP, Python) sign, verify, encrypt and decrypt the UTF-8 bytes of a text,
' which differ from the ANSI bytes for every character outside ASCII. QarvexEncryptUtf8,
' QarvexDecryptUtf8, QarvexSignUtf8 and QarvexCheckUtf8 hand the DLL the UTF-8 bytes of any
' String and read its result as UTF-8: use them for texts that cross the wire.
Option Explicit

#If VBA7 Then
' VBA 7 (Office 2010 and later, 32- and 64-bit): pointers and SIZE_T sizes are LongPtr.
Public Declare PtrSafe Function rsa_SetPuKey Lib "qarvex.dll" (ByVal pem As String) As Long
Public Declare PtrSafe Function rsa_SetPiKey Lib "qarvex.dll" (ByVal pem As String) As Long
Public Declare PtrSafe Function rsa_PuEnc Lib "qarvex.dll" (ByVal key As Long, ByVal text As String) As LongPtr
Public Declare PtrSafe Function rsa_PiDec Lib "qarvex.dll" (ByVal key As Long, ByVal base64 As String) As LongPtr
Public Declare PtrSafe Function rsa_Sign Lib "qarvex.dll" (ByVal key As Long, ByVal text As String) As LongPtr
Public Declare PtrSafe Function rsa_Check Lib "qarvex.dll" (ByVal key As Long, ByVal text As String, ByVal signature As String) As Long
Public Declare PtrSafe Function rsa_GetKey Lib "qarvex.dll" (ByVal bits As Long, ByVal publicPath As String, ByVal privatePath As String) As Long
Public Declare PtrSafe Function rsa_Free Lib "qarvex.dll" (ByVal key As Long) As Long

Private Declare PtrSafe Function LoadLibraryA Lib "kernel32" (ByVal lpLibFileName As String) As LongPtr
Private Declare PtrSafe Function lstrlenA Lib "kernel32" (ByVal p As LongPtr) As Long
Private Declare PtrSafe Sub CopyFromPointer Lib "kernel32" Alias "RtlMoveMemory" (ByVal destination As String, ByVal source As LongPtr, ByVal length As LongPtr)
#Else
' VB6 and VBA 6 (Office 2007 and earlier, 32-bit only): pointers are Long.
Public Declare Function rsa_SetPuKey Lib "qarvex.dll" (ByVal pem As String) As Long
Public Declare Function rsa_SetPiKey Lib "qarvex.dll" (ByVal pem As String) As Long
Public Declare Function rsa_PuEnc Lib "qarvex.dll" (ByVal key As Long, ByVal text As String) As Long
Public Declare Function rsa_PiDec Lib "qarvex.dll" (ByVal key As Long, ByVal base64 As String) As Long
Public Declare Function rsa_Sign Lib "qarvex.dll" (ByVal key As Long, ByVal text As String) As Long
Public Declare Function rsa_Check Lib "qarvex.dll" (ByVal key As Long, ByVal text As String, ByVal signature As String) As Long
Public Declare Function rsa_GetKey Lib "qarvex.dll" (ByVal bits As Long, ByVal publicPath As String, ByVal privatePath As String) As Long
Public Declare Function rsa_Free Lib "qarvex.dll" (ByVal key As Long) As Long

Private Declare Function LoadLibraryA Lib "kernel32" (ByVal lpLibFileName As String) As Long
Private Declare Function lstrlenA Lib "kernel32" (ByVal p As Long) As Long
Private Declare Sub CopyFromPointer Lib "kernel32" Alias "RtlMoveMemory" (ByVal destination As String, ByVal source As Long, ByVal length As Long)
#End If

' The UTF-8 functions hand texts over as bytes, which Declare passes untouched (a String
' argument is converted to the ANSI code page on its way). The aliases are the same functions.
Private Const CP_UTF8 As Long = 65001
Private Const WC_ERR_INVALID_CHARS As Long = &H80
Private Const MB_ERR_INVALID_CHARS As Long = &H8
#If VBA7 Then
Private Declare PtrSafe Function rsa_PuEncBytes Lib "qarvex.dll" Alias "rsa_PuEnc" (ByVal key As Long, ByRef text As Byte) As LongPtr
Private Declare PtrSafe Function rsa_SignBytes Lib "qarvex.dll" Alias "rsa_Sign" (ByVal key As Long, ByRef text As Byte) As LongPtr
Private Declare PtrSafe Function rsa_CheckBytes Lib "qarvex.dll" Alias "rsa_Check" (ByVal key As Long, ByRef text As Byte, ByVal signature As String) As Long

Private Declare PtrSafe Function WideCharToMultiByte Lib "kernel32" (ByVal codePage As Long, ByVal flags As Long, ByVal wide As LongPtr, ByVal wideLength As Long, ByVal bytes As LongPtr, ByVal bytesLength As Long, ByVal defaultChar As LongPtr, ByVal usedDefaultChar As LongPtr) As Long
Private Declare PtrSafe Function MultiByteToWideChar Lib "kernel32" (ByVal codePage As Long, ByVal flags As Long, ByVal bytes As LongPtr, ByVal bytesLength As Long, ByVal wide As LongPtr, ByVal wideLength As Long) As Long
#Else
Private Declare Function rsa_PuEncBytes Lib "qarvex.dll" Alias "rsa_PuEnc" (ByVal key As Long, ByRef text As Byte) As Long
Private Declare Function rsa_SignBytes Lib "qarvex.dll" Alias "rsa_Sign" (ByVal key As Long, ByRef text As Byte) As Long
Private Declare Function rsa_CheckBytes Lib "qarvex.dll" Alias "rsa_Check" (ByVal key As Long, ByRef text As Byte, ByVal signature As String) As Long

Private Declare Function WideCharToMultiByte Lib "kernel32" (ByVal codePage As Long, ByVal flags As Long, ByVal wide As Long, ByVal wideLength As Long, ByVal bytes As Long, ByVal bytesLength As Long, ByVal defaultChar As Long, ByVal usedDefaultChar As Long) As Long
Private Declare Function MultiByteToWideChar Lib "kernel32" (ByVal codePage As Long, ByVal flags As Long, ByVal bytes As Long, ByVal bytesLength As Long, ByVal wide As Long, ByVal wideLength As Long) As Long
#End If

' The text behind a pointer that rsa_PuEnc, rsa_PiDec or rsa_Sign returned, copied into a String.
' Public, as are the rsa_ declarations, for programs that call the functions themselves.
#If VBA7 Then
Public Function TextAt(ByVal p As LongPtr) As String
#Else
Public Function TextAt(ByVal p As Long) As String
#End If
    Dim n As Long
    Dim s As String
    If p = 0 Then Exit Function
    n = lstrlenA(p)
    If n = 0 Then Exit Function
    s = String$(n, vbNullChar)
    CopyFromPointer s, p, n
    TextAt = s
End Function

' Loads qarvex.dll from a full path (for example ThisWorkbook.Path & "\qarvex.dll"), so that
' the declarations above bind to it. True when it loaded.
Public Function QarvexLoad(ByVal dllPath As String) As Boolean
    QarvexLoad = (LoadLibraryA(dllPath) <> 0)
End Function

' Imports a PEM or bare Base64 public key. A new handle, or 0.
Public Function QarvexImportPublicKey(ByVal pem As String) As Long
    QarvexImportPublicKey = rsa_SetPuKey(pem)
End Function

' Imports a PEM or bare Base64 private key. A new handle, or 0.
Public Function QarvexImportPrivateKey(ByVal pem As String) As Long
    QarvexImportPrivateKey = rsa_SetPiKey(pem)
End Function

' Base64 of the PKCS #1 v1.5 ciphertext of text, or "" on failure.
Public Function QarvexEncrypt(ByVal key As Long, ByVal text As String) As String
    QarvexEncrypt = TextAt(rsa_PuEnc(key, text))
End Function

' The plaintext of a Base64 ciphertext, or "" on failure.
Public Function QarvexDecrypt(ByVal key As Long, ByVal base64 As String) As String
    QarvexDecrypt = TextAt(rsa_PiDec(key, base64))
End Function

' Base64 of the PKCS #1 v1.5 SHA-256 signature of text, or "" on failure.
Public Function QarvexSign(ByVal key As Long, ByVal text As String) As String
    QarvexSign = TextAt(rsa_Sign(key, text))
End Function

' True when signature is valid for text under the key.
Public Function QarvexCheck(ByVal key As Long, ByVal text As String, ByVal signature As String) As Boolean
    QarvexCheck = (rsa_Check(key, text, signature) = 1)
End Function

' Generates a key pair of bits bits (0: 2048) and writes both PEM files.
Public Function QarvexGenerateKey(ByVal bits As Long, ByVal publicPath As String, ByVal privatePath As String) As Boolean
    QarvexGenerateKey = (rsa_GetKey(bits, publicPath, privatePath) = 1)
End Function

' Releases a key handle; False for 0, a freed or an unknown handle.
Public Function QarvexFree(ByVal key As Long) As Boolean
    QarvexFree = (rsa_Free(key) = 1)
End Function

' Unicode texts as UTF-8 bytes, as servers sign, verify, encrypt and decrypt them. A String that
' UTF-8 cannot carry whole gives the failure value: one holding a zero character (the DLL would
' take only the part before it) or half of a surrogate pair.

' The UTF-8 bytes of text and a zero byte after them; False when text cannot be carried whole.
Private Function ToUtf8(ByVal text As String, ByRef bytes() As Byte) As Boolean
    Dim n As Long
    If InStr(text, vbNullChar) > 0 Then Exit Function
    ReDim bytes(0)
    If Len(text) > 0 Then
        n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, StrPtr(text), Len(text), 0, 0, 0, 0)
        If n = 0 Then Exit Function
        ' bytes(0 To n): ReDim fills it with zeros, so the last one ends the text.
        ReDim bytes(n)
        WideCharToMultiByte CP_UTF8, WC_ERR_INVALID_CHARS, StrPtr(text), Len(text), VarPtr(bytes(0)), n, 0, 0
    End If
    ToUtf8 = True
End Function

' The text behind a pointer that rsa_PiDec returned, read as UTF-8 into a String; "" when its
' bytes are not UTF-8.
#If VBA7 Then
Private Function Utf8TextAt(ByVal p As LongPtr) As String
#Else
Private Function Utf8TextAt(ByVal p As Long) As String
#End If
    Dim n As Long
    Dim m As Long
    Dim s As String
    If p = 0 Then Exit Function
    n = lstrlenA(p)
    If n = 0 Then Exit Function
    m = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, p, n, 0, 0)
    If m = 0 Then Exit Function
    s = String$(m, vbNullChar)
    MultiByteToWideChar CP_UTF8, MB_ERR_INVALID_CHARS, p, n, StrPtr(s), m
    Utf8TextAt = s
End Function

' Base64 of the PKCS #1 v1.5 ciphertext of text's UTF-8 bytes (at most k - 11 of them: 245 for
' a 2048-bit key), or "" on failure.
Public Function QarvexEncryptUtf8(ByVal key As Long, ByVal text As String) As String
    Dim bytes() As Byte
    If ToUtf8(text, bytes) Then QarvexEncryptUtf8 = TextAt(rsa_PuEncBytes(key, bytes(0)))
End Function

' The plaintext of a Base64 ciphertext read as UTF-8, or "" on failure or when it is not UTF-8.
Public Function QarvexDecryptUtf8(ByVal key As Long, ByVal base64 As String) As String
    QarvexDecryptUtf8 = Utf8TextAt(rsa_PiDec(key, base64))
End Function

' Base64 of the PKCS #1 v1.5 SHA-256 signature of text's UTF-8 bytes, or "" on failure.
Public Function QarvexSignUtf8(ByVal key As Long, ByVal text As String) As String
    Dim bytes() As Byte
    If ToUtf8(text, bytes) Then QarvexSignUtf8 = TextAt(rsa_SignBytes(key, bytes(0)))
End Function

' True when signature is valid for text's UTF-8 bytes under the key.
Public Function QarvexCheckUtf8(ByVal key As Long, ByVal text As String, ByVal signature As String) As Boolean
    Dim bytes() As Byte
    If ToUtf8(text, bytes) Then QarvexCheckUtf8 = (rsa_CheckBytes(key, bytes(0), signature) = 1)
End Function
